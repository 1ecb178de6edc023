// Story order of shot ids and the newest clip of each shot.
#include "production/assets/shot_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::production {
namespace {

// Wraps each id in a record of its own, sorts the records, and returns the ids in their new order.
// An id that is not a string comes back as its JSON text, so null reads "null".
std::vector<std::string> sorted_ids(const std::vector<Json>& ids) {
  std::vector<Json> recs;
  for (const Json& id : ids) recs.push_back({{"owner_ref", id}});
  sort_by_shot(recs);
  std::vector<std::string> out;
  for (const Json& r : recs) out.push_back(r["owner_ref"].is_string() ? r["owner_ref"].get<std::string>() : r["owner_ref"].dump());
  return out;
}

TEST(ShotOrder, MatchingIdsByNumbersThenSuffixOthersAfterThemEmptyLast) {
  // Input in a scrambled order; "S1-2" comes before "s1_2" in it, and the two tie.
  const std::vector<Json> ids = {"X", "S1-10", "", "S1-2a", "S1-2-a", " S3-4 ", "S1-2", "S1-2-A", "s1_2"};
  // Ids match with "-" or "_" and in either case; equal keys keep their input order, so "S1-2"
  // stays before "s1_2". Suffixes do respect case: "-A" precedes "-a" although it came later.
  // "S1-2a" lacks the separator before its suffix and falls among the other ids.
  EXPECT_EQ(sorted_ids(ids), (std::vector<std::string>{"S1-2", "s1_2", "S1-2-A", "S1-2-a", "S1-10", " S3-4 ",
                                                        "S1-2a", "X", ""}));
}

TEST(ShotOrder, NaturalOrderAmongOtherIdsIgnoresCase) {
  // Runs of digits compare as numbers, so 9 precedes 10; as text "shot10" would come first.
  EXPECT_EQ(sorted_ids({"shot10", "Shot9", "SHOT9b", "a"}), (std::vector<std::string>{"a", "Shot9", "SHOT9b", "shot10"}));
  // A missing owner sorts with the empty id, after every real id.
  std::vector<Json> recs = {Json::object(), {{"owner_ref", "S2-1"}}, {{"owner_ref", nullptr}}, {{"owner_ref", "z"}}};
  sort_by_shot(recs);
  // The two records without an owner fill the last places; their order is left open.
  EXPECT_EQ(recs[0]["owner_ref"], "S2-1");
  EXPECT_EQ(recs[1]["owner_ref"], "z");
}

TEST(ShotOrder, KeysCompareNumbersByValue) {
  EXPECT_LT(shot_sort_key("S1-9"), shot_sort_key("S1-10"));
  EXPECT_LT(shot_sort_key("S9-1"), shot_sort_key("S10-1"));
  EXPECT_EQ(shot_sort_key("S01-002"), shot_sort_key("S1-2"));
  // These 23 digits exceed 64 bits, so a key that went through a machine integer could not tell
  // them apart.
  EXPECT_LT(shot_sort_key("S1-99999999999999999999998"), shot_sort_key("S1-99999999999999999999999"));
  EXPECT_EQ(shot_sort_key(Json(3)), shot_sort_key("3"));
  // Full-width digits are digits too.
  EXPECT_EQ(shot_sort_key("S１-２"), shot_sort_key("S1-2"));
}

Json clip(const std::string& shot, const std::string& updated, const std::string& created, const std::string& id) {
  return {{"asset_id", id}, {"owner_ref", shot}, {"updated_at", updated}, {"created_at", created}};
}

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& r : list) out.push_back(r["asset_id"]);
  return out;
}

TEST(LatestClipPerShot, GreatestStampFirstOfEqualFirstSeenOrder) {
  Json clips = Json::array({
      clip("S1-2", "2024-01-01 10:00:00", "2024-01-01 09:00:00", "old-confirmed"),
      "not a record",
      clip("S1-1", "2024-01-01 10:00:00", "2024-01-01 09:00:00", "first-equal"),
      clip("S1-2", "2024-01-01 11:00:00", "2024-01-01 09:00:00", "new-failed"),
      clip("S1-1", "2024-01-01 10:00:00", "2024-01-01 09:00:00", "second-equal"),
      clip("S1-3", "", "2024-01-05 00:00:00", "no-update"),
      clip("S1-3", "2024-01-02 00:00:00", "", "updated"),
  });
  // The state plays no part: the newer failed clip beats the older confirmed one.
  clips[0]["state"] = "confirmed";
  clips[3]["state"] = "failed";
  // S1-3 shows that updated_at is compared before created_at: "updated" wins despite its empty
  // created_at. The entry that is no record is skipped.
  EXPECT_EQ(ids_of(latest_video_asset_per_shot(clips)),
            (std::vector<std::string>{"new-failed", "first-equal", "updated"}));
  // Absent parts count as "": a missing updated_at loses against any present one.
  Json missing = Json::array({{{"asset_id", "a"}, {"owner_ref", "S1"}, {"created_at", "2030"}},
                              {{"asset_id", "b"}, {"owner_ref", "S1"}, {"updated_at", "2000"}}});
  EXPECT_EQ(ids_of(latest_video_asset_per_shot(missing)), (std::vector<std::string>{"b"}));
  // Input that is not an array gives an empty result, not an error.
  EXPECT_TRUE(latest_video_asset_per_shot(Json("x")).empty());
}

}  // namespace
}  // namespace orvane::production
