// Reference resolution and @-mentions over the real asset index, with small PNG files as
// media. A recording wrapper of the library shows which lookups were made.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/fs.h"
#include "core/project_store.h"
#include "log_capture.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::LogCapture;
using testing_support::TempFolder;

// Passes every lookup to the library and notes it as "kind|owner|view" or "tag:kind|tag".
class RecordingLookup : public AssetLookup {
 public:
  // Keeps a reference, so the library must outlive the wrapper.
  explicit RecordingLookup(AssetLibrary& lib) : lib_(lib) {}
  std::optional<Json> confirmed_asset_for(const std::string& pid, const std::string& kind, const std::string& owner,
                                          const std::string& view) override {
    // Noted before the library answers, so lookups that find nothing are recorded too. An empty
    // view leaves a trailing bar, as in "scene_image|S1|".
    calls.push_back(kind + "|" + owner + "|" + view);
    return lib_.confirmed_asset_for(pid, kind, owner, view);
  }
  std::optional<Json> find_asset_by_tag(const std::string& pid, const std::string& tag, const std::string& kind,
                                        const std::optional<std::vector<std::string>>& owners) override {
    // A whitelist is marked only by its presence, not by its names. An empty kind, meaning any,
    // gives "tag:|" and then the tag.
    calls.push_back("tag:" + kind + "|" + tag + (owners ? "|whitelist" : ""));
    return lib_.find_asset_by_tag(pid, tag, kind, owners);
  }
  // Compares whole strings: "tag:scene_image|主角A" does not match the same lookup made with a
  // whitelist.
  bool called(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }

  std::vector<std::string> calls;

 private:
  AssetLibrary& lib_;
};

// Holds a real library and resolver over one temporary folder, with the recording lookup between
// them. Tests fill the index through add, call resolve and then check the result, the log and the
// recorded calls. The order of the members matters: lookup is built from lib, so lib has to be
// declared first.
class References : public ::testing::Test {
 protected:
  References()
      : store(tmp.path / "projects"),
        lib(tmp.path / "projects", tmp.path / "assets"),
        resolver(store, tmp.path / "projects", tmp.path / "assets"),
        lookup(lib) {}

  // A confirmed asset whose media is a w x h PNG (none when w is 0), stored in index order.
  Json add(const char* kind, const std::string& owner, const std::string& tag, int w = 30, int h = 20,
           const std::string& view = "", const std::string& created = "2026-01-01 00:00:00") {
    Json a = make_asset(kind, owner, "p", "manual", "", view, nullptr, Json{{"tag", tag}});
    // The serial number goes into the id only, so a test can add two assets with the same kind,
    // owner and view without their ids colliding.
    a["asset_id"] = asset_id_for(kind, owner + "#" + std::to_string(serial++), view);
    a["state"] = STATE_CONFIRMED;
    a["created_at"] = created;
    if (w > 0) {
      const fs::path file = tmp.path / "assets" / "P1" / (a["asset_id"].get<std::string>() + ".png");
      fs::create_directories(file.parent_path());
      // The size decides what a view request gives. The default 30x20 has strips 10 wide, too
      // small to cut, so its views fall back to the sheet; 300x100 gives usable 100x100 strips.
      cv::imwrite(file.string(), cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 20, 30)));
      a["media_path"] = file.string();
    }
    // Appends to the index file directly, so assets stand in the order they were added and a test
    // can store states such as a confirmed asset without media.
    Json index = lib.index().load("P1");
    index["pipeline_assets"].push_back(a);
    lib.index().save("P1", index);
    return a;
  }
  static std::string media(const Json& a) { return a["media_path"].get<std::string>(); }
  // The path the resolver is expected to give a cut view: view_crops beside the sheet, with the
  // asset id as crop id.
  static std::string crop(const Json& a, const char* view) {
    return (fs::path(media(a)).parent_path() / "view_crops" / (a["asset_id"].get<std::string>() + "_" + view + ".png"))
        .string();
  }
  // Reads chars and scenes at the time of the call, so a test may change a table between two
  // calls.
  Json resolve(const char* elements) {
    return resolver.resolve_assets("P1", Json::parse(elements), lookup, chars, scenes);
  }
  static std::vector<std::string> ids(const Json& assets) {
    std::vector<std::string> out;
    for (const Json& a : assets) out.push_back(a["asset_id"]);
    return out;
  }

  TempFolder tmp;
  ProjectStore store;
  AssetLibrary lib;
  ElementResolver resolver;
  RecordingLookup lookup;
  int serial = 0;
  // The spaces around 主角A are deliberate: tags must match after trimming. 群像A has no name to
  // translate to, so it has to be found by its tag.
  Json chars = Json::parse(R"([{"tag": " 主角A ", "name": "林小雨"}, {"tag": "主角B", "name": "王强"},
                               {"tag": "主角C", "name": "老周"}, {"tag": "群像A", "name": ""}])");
  // The leading space and the empty name check that the scene whitelist is built from trimmed
  // names.
  Json scenes = Json::parse(R"([{"name": " 咖啡馆"}, {"name": "码头"}, {"name": ""}])");
};

// "主角A_side" splits into the tag 主角A and the view side; the table turns the tag into 林小雨, and the
// side view is looked up under that name.
TEST_F(References, TagSplitTranslatesThroughTheCharacterTable) {
  const Json lin = add(KIND_CHARACTER_IMAGE, "林小雨", "主角A");
  LogCapture logs;
  const Json r = resolve(R"({"element_tags": ["主角A_side", "主角A_x"]})");
  EXPECT_EQ(ids(r["characters"]), std::vector<std::string>{lin["asset_id"]});
  // A small sheet cannot be cut: its views fall back to the sheet.
  EXPECT_EQ(r["reference_images"], Json::array({media(lin)}));
  EXPECT_TRUE(lookup.called("character_image|林小雨|side"));
  EXPECT_TRUE(logs.has("[element_resolver] 名字钥匙: 主角A_side → 当前集[林小雨] (" + lin["asset_id"].get<std::string>() + ")"));
  // "_x" is no view: the whole tag is not in the table and goes to the tag lookups.
  EXPECT_TRUE(lookup.called("tag:scene_image|主角A_x|whitelist"));
  EXPECT_TRUE(lookup.called("tag:|主角A_x"));
  // A tag that finds nothing is not reported here; missing covers only the scene id and the
  // character names.
  EXPECT_EQ(r["missing"], Json::parse(R"({"scene_id": "", "character_names": []})"));
}

// 主角B translates to 王强, who is not in the shot's cast. The tag is skipped although 王强 has a
// confirmed image, so a stale tag cannot bring in the wrong person.
TEST_F(References, CastConflictSkipsTheTag) {
  const Json lin = add(KIND_CHARACTER_IMAGE, "林小雨", "主角A");
  const Json wang = add(KIND_CHARACTER_IMAGE, "王强", "主角B");
  LogCapture logs;
  Json r = resolve(R"({"element_tags": ["主角B"], "character_names": [" 林小雨 ", ""]})");
  // The cast in the message is trimmed and has lost its empty entry, so the conflict check works
  // on cleaned names.
  EXPECT_EQ(logs.with("tag与出场表冲突"),
            std::vector<std::string>{"[element_resolver] V6.5 ★tag与出场表冲突(跳过注入): 主角B 按当前集角色表翻译为[王强]，"
                                     "但该镜头出场角色=['林小雨'] （总纲characters表疑似上一集旧表，以出场表为准）"});
  // The untrimmed cast name " 林小雨 " finds nothing and is missing.
  EXPECT_TRUE(r["characters"].empty());
  // The names are reported exactly as they were passed, spaces and empty entry included.
  EXPECT_EQ(r["missing"]["character_names"], Json::array({" 林小雨 ", ""}));
  // No cast: no check.
  r = resolve(R"({"element_tags": ["主角B"]})");
  EXPECT_EQ(ids(r["characters"]), std::vector<std::string>{wang["asset_id"]});
}

// Once a tag has a name in the current table, that name is final. Going on to the tag would return
// 别人, who carries the same tag, in place of 老周.
TEST_F(References, TranslatedNameWithoutImageIsNotLookedUpByTag) {
  add(KIND_CHARACTER_IMAGE, "老周", "主角C", 0);  // confirmed, no media
  add(KIND_CHARACTER_IMAGE, "别人", "主角C");      // would match the tag
  const Json r = resolve(R"({"element_tags": ["主角C"]})");
  EXPECT_TRUE(r["characters"].empty());
  EXPECT_TRUE(r["reference_images"].empty());
  EXPECT_FALSE(lookup.called("tag:|主角C"));
  EXPECT_FALSE(lookup.called("tag:character_image|主角C"));
  // The unresolved person came from a tag, not from character_names, so nothing is listed.
  EXPECT_TRUE(r["missing"]["character_names"].empty());
}

// Two scenes carry the tag 场景A. The newer one belongs to a name outside the current table, so the
// whitelist makes the older 咖啡馆 win.
TEST_F(References, SceneTagsUseTheCurrentSceneNamesAndTheSceneComesFirst) {
  const Json lin = add(KIND_CHARACTER_IMAGE, "林小雨", "主角A");
  const Json cafe = add(KIND_SCENE_IMAGE, "咖啡馆", "场景A", 30, 20, "", "2026-01-01 00:00:00");
  add(KIND_SCENE_IMAGE, "旧场景", "场景A", 30, 20, "", "2026-05-01 00:00:00");  // last episode's, newer
  const Json dock = add(KIND_SCENE_IMAGE, "码头", "场景B");
  LogCapture logs;
  Json r = resolve(R"({"element_tags": ["主角A", "场景A", "场景B"], "scene_id": "S1"})");
  // Both scene tags find an asset, and the later one becomes the scene.
  EXPECT_EQ(r["scene"]["asset_id"], dock["asset_id"]);
  // The scene moves to the front; the others keep the order of their tags, so 咖啡馆 comes after the
  // character.
  EXPECT_EQ(r["reference_images"], Json::array({media(dock), media(lin), media(cafe)}));
  EXPECT_TRUE(logs.has("[element_resolver] 场景tag兜底(当前集白名单): 场景A → 咖啡馆"));
  // The scene came through a tag: no lookup by scene id, nothing missing.
  EXPECT_FALSE(lookup.called("scene_image|S1|"));
  // S1 has no asset of its own, but a scene found by tag satisfies the request.
  EXPECT_EQ(r["missing"]["scene_id"], "");

  // An empty current scene table: no whitelist, the newest tagged scene wins.
  scenes = Json::array();
  // With no names to restrict the search, creation time decides: May 2026 beats January.
  r = resolve(R"({"element_tags": ["场景A"]})");
  EXPECT_EQ(r["scene"]["owner_ref"], "旧场景");
}

// 群像A is in the table with an empty name, so it cannot be translated. The tag lookup without a
// kind finds the asset, and the asset's own kind puts it among the characters.
TEST_F(References, UnknownTagFallsBackToAnyKind) {
  const Json crowd = add(KIND_CHARACTER_IMAGE, "路人群", "群像A");
  LogCapture logs;
  const Json r = resolve(R"({"element_tags": ["群像A"]})");
  EXPECT_EQ(ids(r["characters"]), std::vector<std::string>{crowd["asset_id"]});
  EXPECT_TRUE(logs.has("[element_resolver] tag兜底(群像/未知): 群像A → 路人群 (" + crowd["asset_id"].get<std::string>() + ")"));
}

// The tag and the name lead to the same asset id, which must appear once among the characters and
// once among the images.
TEST_F(References, OneAssetThroughTagAndName) {
  const Json lin = add(KIND_CHARACTER_IMAGE, "林小雨", "主角A");
  const Json r = resolve(R"({"element_tags": ["主角A"], "character_names": ["林小雨"]})");
  EXPECT_EQ(ids(r["characters"]), std::vector<std::string>{lin["asset_id"]});
  EXPECT_EQ(r["reference_images"], Json::array({media(lin)}));
  EXPECT_TRUE(r["missing"]["character_names"].empty());
}

TEST_F(References, MissingSceneAndNames) {
  const Json wang = add(KIND_CHARACTER_IMAGE, "王强", "主角B");
  // With no scene tag to stand in, the id S9 stays unresolved and is reported.
  const Json r = resolve(R"({"scene_id": "S9", "character_names": ["无名", "主角B"]})");
  // "主角B" as a name is found through the tag of the kind.
  EXPECT_EQ(ids(r["characters"]), std::vector<std::string>{wang["asset_id"]});
  EXPECT_TRUE(r["scene"].is_null());
  EXPECT_EQ(r["missing"], Json::parse(R"({"scene_id": "S9", "character_names": ["无名"]})"));
}

// The name alone leads to the sheet, which has no picture. The side view placed through the tag
// belongs to the same owner, so the name counts as covered.
TEST_F(References, NameCoveredByAPlacedAssetIsNotMissing) {
  add(KIND_CHARACTER_IMAGE, "林小雨", "主角A", 0);  // the sheet comes first and has no media
  const Json side = add(KIND_CHARACTER_IMAGE, "林小雨", "", 30, 20, "side");
  const Json r = resolve(R"({"element_tags": ["主角A_side"], "character_names": ["林小雨"]})");
  EXPECT_EQ(ids(r["characters"]), std::vector<std::string>{side["asset_id"]});
  EXPECT_TRUE(r["missing"]["character_names"].empty());
}

// The scene is found under the name stored for S1, and the images put it first although the tag is
// handled before it.
TEST_F(References, SceneById) {
  store.save_stage("P1", "scenes", Json::parse(R"({"scenes": [{"scene_id": "S1", "name": "咖啡馆"}]})"));
  const Json lin = add(KIND_CHARACTER_IMAGE, "林小雨", "主角A");
  const Json cafe = add(KIND_SCENE_IMAGE, "咖啡馆", "场景A");
  // The scene, resolved after the character, still stands first.
  const Json r = resolve(R"({"scene_id": "S1", "element_tags": ["主角A"]})");
  EXPECT_EQ(r["scene"]["asset_id"], cafe["asset_id"]);
  EXPECT_EQ(r["reference_images"], Json::array({media(cafe), media(lin)}));
}

TEST_F(References, TablesFromTheStore) {
  // The asset's own tag differs from 主角A, so only translation through the stored table can find
  // it.
  const Json lin = add(KIND_CHARACTER_IMAGE, "林小雨", "旧标签");
  store.save_stage("P1", "characters", Json::parse(R"({"characters": [{"tag": "主角A", "name": "林小雨"}]})"));
  LogCapture logs;
  Json r = resolver.resolve_assets("P1", Json::parse(R"({"element_tags": ["主角A"]})"), lookup);
  EXPECT_EQ(ids(r["characters"]), std::vector<std::string>{lin["asset_id"]});
  // No scenes stage has been saved at this point; a missing table is not logged as a load failure.
  EXPECT_FALSE(logs.has("加载失败"));

  // A damaged characters table: kept aside by the store and told, it reads as missing; tags
  // are not translated and go to the tag lookups.
  testing_support::spit(store.stage_path("P1", "characters"), "{broken");
  // A scene with the same tag shows the change of route: without a readable character table, 主角A
  // is no longer a person and finds this scene.
  const Json tagged = add(KIND_SCENE_IMAGE, "某处", "主角A");
  r = resolver.resolve_assets("P1", Json::parse(R"({"element_tags": ["主角A"]})"), lookup);
  EXPECT_TRUE(logs.has("[project_store] WARNING: characters.json 损坏: P1"));
  EXPECT_TRUE(store.recovery_note("P1").has_value());
  EXPECT_EQ(r["scene"]["asset_id"], tagged["asset_id"]);
  EXPECT_TRUE(lookup.called("tag:scene_image|主角A"));  // no whitelist
}

// Follows the order of choice for one view: a registered view picture whose file exists, then a
// crop from the sheet. The sheet is 300x100 so that the crop can succeed.
TEST_F(References, ViewAssetPath) {
  const Json sheet = add(KIND_CHARACTER_IMAGE, "林小雨", "主角A", 300, 100);
  const Json side = add(KIND_CHARACTER_IMAGE, "林小雨", "", 30, 20, "side");
  const Json back = add(KIND_CHARACTER_IMAGE, "林小雨", "", 30, 20, "back");
  // The index still names the file, so the lookup finds an asset whose picture is gone.
  fs::remove(media(back));
  LogCapture logs;
  EXPECT_EQ(resolver.resolve_view_asset_path("P1", sheet, "side", lookup), media(side));
  EXPECT_TRUE(logs.has("[element_resolver] 视角资产命中: 林小雨 → side (" + side["asset_id"].get<std::string>() + ")"));

  EXPECT_EQ(resolver.resolve_view_asset_path("P1", sheet, "back", lookup), crop(sheet, "back"));
  // Two steps are logged in this order: the lost file, then the crop that replaces it.
  testing_support::expect_in_order(logs.text(), {"[element_resolver] 视角资产文件不存在: " + media(back) + "，回退到动态裁剪\n",
                                                 "[element_resolver] 视角资产未注册，动态裁剪: 林小雨 → back\n"});

  lookup.calls.clear();
  EXPECT_EQ(resolver.resolve_view_asset_path("P1", sheet, "", lookup), crop(sheet, "front"));
  // An empty view means the front crop and asks the library nothing.
  EXPECT_TRUE(lookup.calls.empty());
  EXPECT_TRUE(logs.has("[element_resolver] 视角资产未注册，动态裁剪: 林小雨 → "));
}

// --- @-mentions ---------------------------------------------------------------

class Mentions : public References {
 protected:
  // Each asset covers one route. 角色A can be cut, 角色B is found only by tag because its owner is
  // another name, and 角色C is too small to cut. The scenes are owned by id, so a scene name must
  // first become S1 or S2. 雨巷 is both a character and a scene, but has only a scene image.
  Mentions() {
    chars = Json::parse(R"([{"name": "角色A"}, {"name": "角色B"}, {"name": "角色C"}, {"name": "雨巷"}, {"name": ""}])");
    scenes = Json::parse(R"([{"name": "咖啡馆", "scene_id": "S1"}, {"name": "雨巷", "scene_id": "S2"}])");
    a = add(KIND_CHARACTER_IMAGE, "角色A", "主角A", 300, 100);
    b = add(KIND_CHARACTER_IMAGE, "B的旧名", "角色B");
    c = add(KIND_CHARACTER_IMAGE, "角色C", "主角C");
    cafe = add(KIND_SCENE_IMAGE, "S1", "场景A");
    lane = add(KIND_SCENE_IMAGE, "S2", "场景B");
  }
  Json mentions(const Json& prompt) { return resolver.resolve_at_mentions("P1", prompt, lookup, chars, scenes); }

  Json a, b, c, cafe, lane;
};

// Every field is present even when nothing is found, so callers need no test for missing keys.
const Json kEmptyMentions = Json::parse(R"({"has_at_refs": false, "reference_images": [], "subject_map": {},
  "character_paths": [], "at_order": [], "character_order": []})");

TEST_F(Mentions, NothingToResolve) {
  LogCapture logs;
  // Prompts that are not strings count as having no mentions, and so does an @ with nothing after
  // it.
  for (const Json& p : {Json(""), Json(5), Json(nullptr), Json("没有提及的提示词 a@")}) {
    EXPECT_EQ(mentions(p), kEmptyMentions) << p.dump();
  }
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(lookup.calls.empty());
}

// A mention without a view means front, so both spellings name the same character and view. The
// first spelling becomes the key.
TEST_F(Mentions, RepeatedMentionIsOneEntry) {
  const Json r = mentions("@角色A 走向@角色A@front");
  EXPECT_EQ(r, (Json{{"has_at_refs", true},
                     {"reference_images", {crop(a, "front")}},
                     {"subject_map", {{"@角色A", "<Subject 1>"}}},
                     {"character_paths", {crop(a, "front")}},
                     {"at_order", {"@角色A"}},
                     {"character_order", {"@角色A"}}}));
}

TEST_F(Mentions, ViewsAndInvalidViews) {
  LogCapture logs;
  // The view matches whatever its letter case, while at_order keeps the text as it was typed.
  Json r = mentions("@角色A@Side");
  EXPECT_EQ(r["reference_images"], Json::array({crop(a, "side")}));
  EXPECT_EQ(r["at_order"], Json::array({"@角色A@Side"}));

  // The unknown view becomes front, which makes the later plain mention a repeat. The one entry
  // keeps the first spelling, "@角色A@top".
  r = mentions("@角色A@top 然后 @角色A");
  EXPECT_EQ(logs.with("@引用视角无效"), std::vector<std::string>{"[element_resolver] @引用视角无效，回退到 front: @角色A@top"});
  EXPECT_EQ(r["at_order"], Json::array({"@角色A@top"}));
  EXPECT_EQ(r["reference_images"], Json::array({crop(a, "front")}));

  // Two views of one character: two entries, two labels.
  r = mentions("@角色A@front @角色A@side");
  EXPECT_EQ(r["reference_images"], Json::array({crop(a, "front"), crop(a, "side")}));
  EXPECT_EQ(r["subject_map"], (Json{{"@角色A@front", "<Subject 1>"}, {"@角色A@side", "<Subject 2>"}}));
}

// Chinese characters count as part of a word, so a name ends only at a space, another @ or the
// like. Text written straight after a name becomes part of it and spoils the match.
TEST_F(Mentions, NameRunsToTheEndOfTheWord) {
  LogCapture logs;
  Json r = mentions("@角色A@正面");
  EXPECT_EQ(r["at_order"], Json::array({"@角色A"}));
  // 正面 is no view name, so it is read as a second mention of its own and ignored.
  EXPECT_TRUE(logs.has("[element_resolver] @引用未命中资产（忽略）: @正面"));

  r = mentions("@角色A走进房间");
  EXPECT_EQ(r, kEmptyMentions);
  EXPECT_TRUE(logs.has("[element_resolver] @引用未命中资产（忽略）: @角色A走进房间"));
}

// Scenes and characters share reference_images in the order of the prompt, but labels count
// characters only: 角色B is the third image and still <Subject 2>.
TEST_F(Mentions, ScenesAndCharactersInOrder) {
  LogCapture logs;
  const Json r = mentions("@角色A 在 @咖啡馆 遇见 @角色B");
  EXPECT_EQ(r["reference_images"], Json::array({crop(a, "front"), media(cafe), media(b)}));
  EXPECT_EQ(r["character_paths"], Json::array({crop(a, "front"), media(b)}));
  EXPECT_EQ(r["at_order"], Json::array({"@角色A", "@咖啡馆", "@角色B"}));
  EXPECT_EQ(r["character_order"], Json::array({"@角色A", "@角色B"}));
  EXPECT_EQ(r["subject_map"], (Json{{"@角色A", "<Subject 1>"}, {"@角色B", "<Subject 2>"}}));
  EXPECT_TRUE(logs.has("[element_resolver] @引用命中场景: @咖啡馆 → " + media(cafe)));
  EXPECT_TRUE(logs.has("[element_resolver] @引用命中角色: @角色B → " + media(b)));
  // 角色B has no image of its own: found through its tag.
  EXPECT_TRUE(lookup.called("tag:character_image|角色B"));
}

// The name is in both tables. With no character image to use, the mention goes on to the scene S2,
// which gives an image but no subject label.
TEST_F(Mentions, NameOfCharacterAndSceneWithoutCharacterImage) {
  const Json r = mentions("@雨巷");
  EXPECT_EQ(r["reference_images"], Json::array({media(lane)}));
  EXPECT_TRUE(r["character_paths"].empty());
  EXPECT_EQ(r["subject_map"], Json::object());
}

TEST_F(Mentions, UnknownNamesGiveTheEmptyResult) {
  LogCapture logs;
  // The prompt does contain mentions, yet has_at_refs stays false because none of them found an
  // asset.
  EXPECT_EQ(mentions("@无人 和 @没有"), kEmptyMentions);
  EXPECT_EQ(logs.with("未命中").size(), 2u);
}

// Image paths are listed once, but entries are kept per character and view, so two labels can
// point to the same picture.
TEST_F(Mentions, SamePathListedOnceEachEntryLabelled) {
  // A small sheet: both views fall back to the sheet itself.
  const Json r = mentions("@角色C@front @角色C@side");
  EXPECT_EQ(r["reference_images"], Json::array({media(c)}));
  EXPECT_EQ(r["subject_map"], (Json{{"@角色C@front", "<Subject 1>"}, {"@角色C@side", "<Subject 2>"}}));
  EXPECT_EQ(r["character_order"], Json::array({"@角色C@front", "@角色C@side"}));
}

TEST_F(Mentions, TablesFromTheStore) {
  // Without tables no name is known, so the confirmed image of 角色A is not found.
  EXPECT_EQ(resolver.resolve_at_mentions("P1", "@角色A", lookup), kEmptyMentions);  // no tables stored
  store.save_stage("P1", "characters", Json{{"characters", chars}});
  store.save_stage("P1", "scenes", Json{{"scenes", scenes}});
  const Json r = resolver.resolve_at_mentions("P1", "@角色A @咖啡馆", lookup);
  EXPECT_EQ(r["at_order"], Json::array({"@角色A", "@咖啡馆"}));
  // A passed table is used even when empty.
  EXPECT_EQ(resolver.resolve_at_mentions("P1", "@角色A", lookup, Json::array(), nullptr), kEmptyMentions);
}

}  // namespace
}  // namespace orvane::production
