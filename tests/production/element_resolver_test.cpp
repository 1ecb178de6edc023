// Element resolver: shot elements from structured fields and texts, dependency ids from the
// project's scene table, the workflow variant and the view helpers.
#include "production/assets/element_resolver.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/project_store.h"
#include "production/assets/asset_model.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::spit;
using testing_support::TempFolder;

// "小雨" is also a substring of "林小雨", so a text with the longer name matches both records. The c3
// record has an id but an empty name, and two records have no id at all.
const Json kChars = Json::parse(R"([
  {"name": "林小雨", "character_id": "c1", "tag": "主角A"},
  {"name": "王强", "character_id": "c2"},
  {"name": "小雨"},
  {"name": "", "character_id": "c3"},
  {"name": "老周"}
])");
// The "码头" record has no scene_id, so a text can match it and still leave the shot without a
// scene.
const Json kScenes = Json::parse(R"([
  {"scene_id": "S1", "name": "咖啡馆"},
  {"name": "码头"},
  {"scene_id": "S3", "name": "雨夜街道"}
])");

struct ElementsCase {
  const char* what;
  const char* shot;
  const char* want;  // the elements record
  // False calls the overload that takes the shot alone, without character or scene records.
  bool tables = true;
};

TEST(IdentifyElements, StructuredFieldsThenTexts) {
  // In the tag case, elements_in_shot is read before element_tags: "s12" becomes scene S12 and the
  // later "S7" does not replace it. "老周" appears twice but gives one name, "c2" maps to "王强", and
  // "主角A" stays in element_tags without adding a name, although a record carries that tag. A text
  // that supplies either a name or a scene id turns source into "fallback", even beside structured
  // names; a matched scene without an id, as "码头" alone, leaves it "empty".
  const ElementsCase cases[] = {
      {"nothing, no tables", "{}",
       R"({"scene_id": "", "character_names": [], "element_tags": [], "character_views": [], "source": "empty"})", false},
      {"names in order without repeats; texts not searched",
       R"({"scene_id": "S1", "characters_in_shot": ["王强", "老周", "王强"], "action": "林小雨也在"})",
       R"({"scene_id": "S1", "character_names": ["王强", "老周"], "element_tags": [], "character_views": [], "source": "structured"})"},
      {"character ids map to names; an id with an empty name adds nothing",
       R"({"characters_in_shot": ["c1", "c3", "c2", "", "c1"]})",
       R"({"scene_id": "", "character_names": ["林小雨", "王强"], "element_tags": [], "character_views": [], "source": "structured"})"},
      {"tags: scene tag upper-cased, first one counts, names once, positional tag kept",
       R"({"elements_in_shot": ["s12", "主角A"], "element_tags": ["S7", "老周", "老周", "", "c2"]})",
       R"({"scene_id": "S12", "character_names": ["老周", "王强"], "element_tags": ["s12", "主角A", "S7", "老周", "老周", "", "c2"], "character_views": [], "source": "structured"})"},
      {"scene tag with a scene id already set", R"({"scene_id": "S1", "element_tags": ["s3"]})",
       R"({"scene_id": "S1", "character_names": [], "element_tags": ["s3"], "character_views": [], "source": "structured"})"},
      {"names from texts in record order, substrings count; scene without id",
       R"({"action": "老周和小雨在码头", "video_prompt": "林小雨"})",
       R"({"scene_id": "", "character_names": ["林小雨", "小雨", "老周"], "element_tags": [], "character_views": [], "source": "fallback"})"},
      {"dialogue and speaker ids name characters, not scenes",
       R"({"dialogue": [{"line": "王强说话"}, "skipped"], "dialogue_in_video": "咖啡馆", "speaker_ids": "老周"})",
       R"({"scene_id": "", "character_names": ["王强", "老周"], "element_tags": [], "character_views": [], "source": "fallback"})"},
      {"structured names with a scene from the text",
       R"({"characters_in_shot": ["王强"], "image_prompt": "雨夜街道上"})",
       R"({"scene_id": "S3", "character_names": ["王强"], "element_tags": [], "character_views": [], "source": "fallback"})"},
      {"first scene record in the text has no id", R"({"picture_refs": "码头"})",
       R"({"scene_id": "", "character_names": [], "element_tags": [], "character_views": [], "source": "empty"})"},
      {"views copied unchanged", R"({"character_views": [{"name": "王强", "view": "side"}, 3]})",
       R"({"scene_id": "", "character_names": [], "element_tags": [], "character_views": [{"name": "王强", "view": "side"}, 3], "source": "empty"})"},
  };
  for (const auto& c : cases) {
    const Json got = c.tables ? ElementResolver::identify_elements(Json::parse(c.shot), kChars, kScenes)
                              : ElementResolver::identify_elements(Json::parse(c.shot));
    // Both sides are compared as dumped text, so the spacing of the expected literal does not
    // matter and a mismatch prints readable JSON.
    EXPECT_EQ(got.dump(), Json::parse(c.want).dump()) << c.what;
  }
}

// A field that is present but null throws, while an absent one is accepted, as the "{}" case above
// shows. The last input is a shot that is not an object at all.
TEST(IdentifyElements, FieldsOfTheWrongKindFail) {
  const char* shots[] = {
      R"({"characters_in_shot": null})",
      R"({"element_tags": 5})",
      R"({"elements_in_shot": [{"tag": "x"}]})",
      R"({"characters_in_shot": [["a"]]})",
      R"({"image_prompt": null})",
      R"({"dialogue": [{"line": 7}]})",
      R"([])",
  };
  for (const char* s : shots) EXPECT_THROW(ElementResolver::identify_elements(Json::parse(s), kChars, kScenes), TypeError) << s;
  // A text field of the wrong kind is harmless when no text search runs.
  EXPECT_NO_THROW(ElementResolver::identify_elements(Json::parse(R"({"scene_id": "S1", "characters_in_shot": ["王强"], "action": 3})"),
                                                     kChars, kScenes));
}

// The constructor writes the scene tables after the resolver is built, so these tests hold only if
// the resolver reads a table when it is asked for ids, not when it is constructed.
class DependentIds : public ::testing::Test {
 protected:
  DependentIds() : store(tmp.path / "projects"), resolver(store, tmp.path / "projects", tmp.path / "assets") {
    // The blanks around the S1 id and name check trimming; S2 has an empty name, so its id has to
    // stand in.
    write("projects/P1", R"({"scenes": [{"scene_id": " S1 ", "name": " 咖啡馆 "}, {"scene_id": "S2", "name": ""}]})");
    // S1 exists in several tables under different names, so the owner in the result tells which
    // table was read.
    write("projects/global", R"({"scenes": [{"scene_id": "S1", "name": "全局场景"}]})");
    // This folder lies beside projects, exactly where the pid "../x" would lead if it were joined
    // to the projects path. Reading it would show up as the owner "外部".
    write("x", R"({"scenes": [{"scene_id": "S1", "name": "外部"}]})");
    write("projects/P3", "not json");
    // The numeric id comes before a valid S1 entry. The walk stops at the first, so the name of
    // the second must not appear in a result.
    write("projects/P4", R"({"scenes": [{"scene_id": 5}, {"scene_id": "S1", "name": "不会读到"}]})");
  }
  void write(const std::string& folder, const std::string& text) {
    std::filesystem::create_directories(tmp.path / folder);
    spit(tmp.path / folder / "scenes.json", text);
  }

  // tmp must stay declared before store and resolver: members are initialised in declaration
  // order, and both are built from its path.
  TempFolder tmp;
  ProjectStore store;
  ElementResolver resolver;
};

// Expected ids come from asset_id_for itself, so the cases check which owner was chosen and not
// how an id is spelled.
std::string scene_id_of(const std::string& owner) { return asset_id_for(KIND_SCENE_IMAGE, owner); }
std::string char_id_of(const std::string& name) { return asset_id_for(KIND_CHARACTER_IMAGE, name); }

TEST_F(DependentIds, SceneOwnerFromTheProjectTable) {
  struct Case {
    const char* what;
    const char* elements;
    std::string pid;
    std::vector<std::string> want;
  };
  // The scene id comes first, then one id per character name in the given order. In the first case
  // "S1" matches " S1 " after trimming, and " 咖啡馆 " becomes the owner "咖啡馆". Whenever no entry
  // matches or the table cannot be used, the scene id itself is the owner, so a lookup failure
  // never drops the scene.
  const Case cases[] = {
      {"trimmed id matches, trimmed name owns; names unchanged and repeated",
       R"({"scene_id": "S1", "character_names": ["林小雨", "林小雨"]})", "P1",
       {scene_id_of("咖啡馆"), char_id_of("林小雨"), char_id_of("林小雨")}},
      {"letter case counts", R"({"scene_id": "s1"})", "P1", {scene_id_of("s1")}},
      {"empty name: the id owns", R"({"scene_id": "S2"})", "P1", {scene_id_of("S2")}},
      {"empty pid reads the global table", R"({"scene_id": "S1"})", "", {scene_id_of("全局场景")}},
      {"no table", R"({"scene_id": "S1"})", "P2", {scene_id_of("S1")}},
      {"pid that is not a plain name reads no table", R"({"scene_id": "S1"})", "../x", {scene_id_of("S1")}},
      {"unreadable table", R"({"scene_id": "S1"})", "P3", {scene_id_of("S1")}},
      {"entry of the wrong kind ends the walk", R"({"scene_id": "S1"})", "P4", {scene_id_of("S1")}},
      {"no scene", R"({"character_names": ["王强"]})", "P1", {char_id_of("王强")}},
      {"nothing", R"({"scene_id": ""})", "P1", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolver.get_dependent_asset_ids(Json::parse(c.elements), c.pid), c.want) << c.what;
  // A bad table is tolerated, but an elements argument that is not an object throws.
  EXPECT_THROW(resolver.get_dependent_asset_ids(Json::array(), "P1"), TypeError);
}

TEST(ElementResolverHelpers, WorkflowVariant) {
  using Want = std::pair<std::string, std::optional<std::string>>;
  // Counts from 7 up share one variant, 4 uses the three-reference one, and zero or less gives the
  // plain one. The second value is set only for 1 to 4; its runs of two or three spaces are part
  // of the expected string and must not be tidied.
  const std::pair<int64_t, Want> cases[] = {
      {12, {"storyboard_image_7ref_flux2", std::nullopt}},
      {7, {"storyboard_image_7ref_flux2", std::nullopt}},
      {6, {"storyboard_image_6ref_flux2", std::nullopt}},
      {5, {"storyboard_image_5ref_flux2", std::nullopt}},
      {4, {"storyboard_image_3ref", "flux-2-klein-9b  三图"}},
      {3, {"storyboard_image_3ref", "flux-2-klein-9b  三图"}},
      {2, {"storyboard_image_2ref", "flux-2-klein-9b   双图"}},
      {1, {"storyboard_image_1ref", "flux-2-klein-9b   单图"}},
      {0, {"storyboard_image", std::nullopt}},
      {-3, {"storyboard_image", std::nullopt}},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(ElementResolver::select_workflow_variant(n), want) << n;
  EXPECT_EQ(ElementResolver::detect_three_view_orientation(0), "horizontal");
}

// The first record with the name decides, so "甲" gives "side" and not "back". The view is
// lower-cased but not trimmed: "SIDE" is accepted, while " side" falls back to "front", as do an
// unknown, null or missing view and a name without a record.
TEST(ElementResolverHelpers, CharacterView) {
  const Json views = Json::parse(R"([
    "not a record",
    {"name": "甲", "view": "SIDE"},
    {"name": "甲", "view": "back"},
    {"name": "乙", "view": "left"},
    {"name": "丙", "view": " side"},
    {"name": "丁", "view": null},
    {"name": "戊"}
  ])");
  const std::pair<const char*, const char*> cases[] = {
      {"甲", "side"}, {"乙", "front"}, {"丙", "front"}, {"丁", "front"}, {"戊", "front"}, {"己", "front"}};
  for (const auto& [name, want] : cases) EXPECT_EQ(ElementResolver::resolve_character_view(name, views), want) << name;
  EXPECT_EQ(ElementResolver::resolve_character_view("甲", Json::array()), "front");
  // Null in place of the list counts as no views and does not throw.
  EXPECT_EQ(ElementResolver::resolve_character_view("甲", nullptr), "front");
}

// The requested view wins; otherwise the order is front, side, back. An unknown "top" therefore
// gives f.png, and a missing front gives s.png before b.png.
TEST(ElementResolverHelpers, SelectViewPath) {
  const Json all = {{"front", "f.png"}, {"side", "s.png"}, {"back", "b.png"}};
  EXPECT_EQ(ElementResolver::select_view_path(all, "back"), "b.png");
  EXPECT_EQ(ElementResolver::select_view_path(all, "top"), "f.png");
  EXPECT_EQ(ElementResolver::select_view_path(Json{{"side", "s.png"}, {"back", "b.png"}}, "front"), "s.png");
  EXPECT_EQ(ElementResolver::select_view_path(Json{{"back", "b.png"}}, ""), "b.png");
  // With no view at all the result is nullopt, not an empty path.
  EXPECT_EQ(ElementResolver::select_view_path(Json::object(), "front"), std::nullopt);
}

}  // namespace
}  // namespace orvane::production
