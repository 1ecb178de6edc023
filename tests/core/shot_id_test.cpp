// The shot-id grammar: which ids are well formed, their parts, and which are sub-shots.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/shot_id.h"

namespace orvane {
namespace {

// The S is optional and may be either case, the separators may be - or _, and at most one suffix
// may follow. The parts are returned as written: "s01_12" gives "01" and "12", with the leading
// zero kept.
TEST(ShotIdGrammar, WellFormedIdsAndTheirParts) {
  struct Case {
    std::string id;
    bool well_formed;
    std::string scene, shot, suffix;
  };
  const Case cases[] = {
      {"S1-2", true, "1", "2", ""},
      {"s01_12", true, "01", "12", ""},
      {"3-4", true, "3", "4", ""},
      {"S1-2-A", true, "1", "2", "A"},
      {"S1-2_b3", true, "1", "2", "b3"},
      {"S١-٢", true, "١", "٢", ""},  // other decimal digits count as digits
      {"S1-2-", false, "", "", ""},
      {"S1-2-A-B", false, "", "", ""},
      {"S1-2-镜", false, "", "", ""},
      {"SS1-2", false, "", "", ""},
      {"S1", false, "", "", ""},
      {"S1.2", false, "", "", ""},
      {" S1-2", false, "", "", ""},  // callers trim first
      {"S1-2\n", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<Match> m = shot_id_grammar().fullmatch(c.id);
    ASSERT_EQ(m.has_value(), c.well_formed) << c.id;
    // A rejected id has no groups to read, so its empty columns are never compared.
    if (!m) continue;
    EXPECT_EQ(m->group(1), c.scene) << c.id;
    EXPECT_EQ(m->group(2), c.shot) << c.id;
    // An id without a suffix must give an empty third group, as "S1-2" does.
    EXPECT_EQ(m->group(3), c.suffix) << c.id;
  }
}

// Stricter than the grammar above: a suffix of two letters or a digit makes no sub-shot. main
// keeps the id's own prefix and separators, so "s10_20_b" splits into "s10_20" and "b".
TEST(ShotIdGrammar, SubShotsHaveOneLatinLetter) {
  struct Case {
    std::string id;
    std::optional<SubShotId> sub;
  };
  const Case cases[] = {
      {"S1-2-A", SubShotId{"S1-2", "A"}},
      {"s10_20_b", SubShotId{"s10_20", "b"}},
      {"3-4_C", SubShotId{"3-4", "C"}},
      {"S1-2", std::nullopt},
      {"S1-2-AB", std::nullopt},
      {"S1-2-1", std::nullopt},
      {"S1-2-A ", std::nullopt},
      {"X1-2-A", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SubShotId> got = sub_shot_id(c.id);
    ASSERT_EQ(got.has_value(), c.sub.has_value()) << c.id;
    if (!got) continue;
    EXPECT_EQ(got->main, c.sub->main) << c.id;
    EXPECT_EQ(got->letter, c.sub->letter) << c.id;
  }
}

}  // namespace
}  // namespace orvane
