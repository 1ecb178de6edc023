// Asset records: stable ids against independently computed digests, record shape, task types.
#include "production/assets/asset_model.h"

#include <gtest/gtest.h>

#include <set>

#include "base/pyfmt.h"
#include "base/regex.h"

namespace orvane::production {
namespace {

// Pins how asset records are identified and shaped. An id is a digest of kind, owner, view and an
// optional content hash, and make_asset must give the same id as asset_id_for for the same parts.
// For storyboard videos the prompt's fingerprint serves as that hash, so the tests go from ids to
// fingerprints to whole records. Each IdCase row holds those four inputs and the id expected from
// them. The last tests fix the task type names and the order of the kind and state lists.
struct IdCase {
  const char* kind;
  std::string owner;
  const char* view;
  const char* hash;
  const char* id;
};

// An empty hash drops out together with its bar, but an empty view keeps its place. The row with a
// hash therefore digests "storyboard_video|12||34e23d22". Changing the separator, order or cut
// length would change every id here.
TEST(AssetModel, StableIdsMatchGoldenDigests) {
  // Expected ids: "A" + md5("kind|owner|view[|hash]")[:10], computed outside this code.
  const IdCase cases[] = {
      {"character_image", "abc", "", "", "A0821480a76"},  // hashed text ends in its bar
      {"character_image", "abc", "front", "", "Ae11ce7deea"},
      {"character_image", "林小雨", "", "", "A9276142e4a"},
      {"scene_image", "咖啡馆", "", "", "Abb2b97ce12"},
      {"storyboard_video", py::str(Json(12)), "", "", "Ab6d8977181"},  // numeric shot id
      {"storyboard_video", py::str(Json(12)), "", "34e23d22", "A2d5fffbda5"},
      {"storyboard_video", py::str(Json(nullptr)), "", "", "Ad444c8f9e5"},
  };
  for (const auto& c : cases) {
    // The trace prints the joined inputs when either check fails, since both are compared with the
    // same expected id.
    SCOPED_TRACE(std::string(c.kind) + "|" + c.owner + "|" + c.view + "|" + c.hash);
    EXPECT_EQ(asset_id_for(c.kind, c.owner, c.view, c.hash), c.id);
    EXPECT_EQ(stable_id(c.kind, c.owner, c.view, c.hash), c.id);
  }
}

// An id has 11 characters whatever the owner is, empty and non-ASCII owners included.
TEST(AssetModel, IdShapeAndContentHash) {
  const Regex shape("^A[0-9a-f]{10}$");
  for (const char* owner : {"", "x", "主角A", "S1_3"}) {
    const std::string id = asset_id_for("scene_image", owner);
    EXPECT_TRUE(shape.test(id)) << id;
  }
  // Passing empty view and hash must equal leaving them out, so callers can forward empty values
  // without changing the id.
  EXPECT_EQ(asset_id_for("scene_image", "S1", "", ""), asset_id_for("scene_image", "S1"));
  EXPECT_NE(asset_id_for("scene_image", "S1", "", "abcd1234"), asset_id_for("scene_image", "S1"));
  EXPECT_NE(asset_id_for("character_image", "abc", "front"), asset_id_for("character_image", "abc"));
}

TEST(AssetModel, Fingerprint) {
  // The empty result matters: used as a content hash, it leaves the hash part out of the id.
  EXPECT_EQ(video_content_fingerprint(""), "");
  EXPECT_EQ(video_content_fingerprint("镜头推进"), "34e23d22");
  // Spaces are content: hashed untrimmed.
  EXPECT_EQ(video_content_fingerprint(" "), "7215ee9c");
  // The MD5 of "a" starts with 0cc175b9, so the fingerprint is the first eight hex digits of the
  // digest.
  EXPECT_EQ(video_content_fingerprint("a"), "0cc175b9");
  EXPECT_EQ(video_content_fingerprint("a "), "99020cb2");
}

// Keys are collected by iteration and compared as a list, so a moved key fails just as a missing
// or extra one does.
TEST(AssetModel, RecordHasNineteenKeysInOrder) {
  const Json a = make_asset("character_image", "林小雨", "a girl", "characters");
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "asset_id", "kind", "owner_ref", "owner_display", "view", "stage_source", "prompt",
      "state", "media_path", "media_url", "media_type", "task_id", "seed", "depends_on",
      "extra", "error", "history", "created_at", "updated_at"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(a["asset_id"], asset_id_for("character_image", "林小雨"));
  EXPECT_EQ(a["owner_display"], "林小雨");
  EXPECT_EQ(a["view"], "");
  EXPECT_EQ(a["state"], "prompt_ready");
  // These keys are present with null from the start, so a reader finds the full set of keys in a
  // new record.
  for (const char* k : {"media_path", "media_url", "media_type", "task_id", "seed", "error"}) {
    EXPECT_TRUE(a[k].is_null()) << k;
  }
  EXPECT_EQ(a["depends_on"], Json::array());
  EXPECT_EQ(a["extra"], Json::object());
  EXPECT_EQ(a["history"], Json::array());
  const std::string created = a["created_at"].get<std::string>();
  EXPECT_TRUE(Regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").test(created)) << created;
  // A new record starts with equal stamps. Reading the clock separately for each could give
  // different seconds.
  EXPECT_EQ(a["created_at"], a["updated_at"]);
}

TEST(AssetModel, RecordArguments) {
  const Json deps = Json::array({"A0000000001"});
  const Json extra = {{"tag", "主角A"}};
  const Json a = make_asset("character_image", "abc", "", "characters", "阿B", "front", deps, extra);
  EXPECT_EQ(a["owner_display"], "阿B");
  EXPECT_EQ(a["view"], "front");
  EXPECT_EQ(a["prompt"], "");
  EXPECT_EQ(a["depends_on"], deps);
  EXPECT_EQ(a["extra"], extra);
  // The display name, the prompt, the dependencies and the extra data play no part in this id;
  // kind, owner and view alone decide it.
  EXPECT_EQ(a["asset_id"], asset_id_for("character_image", "abc", "front"));
  // Empty containers become the right empty kind.
  const Json b = make_asset("scene_image", "S1", "p", "scenes", "", "", Json::array(), Json::object());
  EXPECT_TRUE(b["depends_on"].is_array() && b["depends_on"].empty());
  EXPECT_TRUE(b["extra"].is_object() && b["extra"].empty());
}

// Editing a storyboard video's prompt gives the asset a new id, while other kinds, such as
// character images and keyframes, keep theirs.
TEST(AssetModel, OnlyStoryboardVideosCarryTheirPrompt) {
  auto vid = [](const char* prompt) {
    return make_asset("storyboard_video", "S1_3", prompt, "video_prompts")["asset_id"];
  };
  EXPECT_NE(vid("a"), vid("b"));
  EXPECT_EQ(vid("a"), vid("a"));
  EXPECT_NE(vid("a"), vid("a "));
  // An empty prompt has an empty fingerprint, so the id falls back to the plain one. A single
  // space is not empty and gets its own id, as checked two lines below.
  EXPECT_EQ(vid(""), asset_id_for("storyboard_video", "S1_3"));
  EXPECT_EQ(vid("a"), asset_id_for("storyboard_video", "S1_3", "", video_content_fingerprint("a")));
  EXPECT_NE(vid(" "), asset_id_for("storyboard_video", "S1_3"));
  EXPECT_EQ(make_asset("character_image", "abc", "one", "characters")["asset_id"],
            make_asset("character_image", "abc", "two", "characters")["asset_id"]);
  EXPECT_EQ(make_asset("storyboard_keyframe", "S1", "one", "x")["asset_id"],
            asset_id_for("storyboard_keyframe", "S1"));
}

// Just character_image and storyboard_segment map to a different name. The others return their own
// name, and so does an unknown kind, which is passed through and not rejected.
TEST(AssetModel, TaskTypes) {
  const std::pair<const char*, const char*> table[] = {
      {"character_image", "character_three_view"},
      {"scene_image", "scene_image"},
      {"storyboard_video", "storyboard_video"},
      {"storyboard_keyframe", "storyboard_keyframe"},
      {"storyboard_segment", "storyboard_video_segment"},
      {"storyboard_image", "storyboard_image"},
      {"outline", "outline"},
      {"script", "script"},
      {"prompt_overview", "prompt_overview"},
      {"anything", "anything"},
  };
  for (const auto& [kind, type] : table) EXPECT_EQ(task_type_for_kind(kind), type) << kind;
}

TEST(AssetModel, KindAndStateLists) {
  // Copying into string_view makes the comparison go by text and order.
  const std::vector<std::string_view> all(ALL_KINDS.begin(), ALL_KINDS.end());
  EXPECT_EQ(all, (std::vector<std::string_view>{"character_image", "scene_image", "storyboard_video",
                                                 "storyboard_keyframe", "storyboard_segment",
                                                 "outline", "script", "prompt_overview"}));
  // The generatable kinds must be the leading entries of ALL_KINDS, in the same order. This form
  // of std::equal reads as many entries from ALL_KINDS as the first list has, so that list must
  // not be the longer one.
  EXPECT_TRUE(std::equal(GENERATABLE_KINDS.begin(), GENERATABLE_KINDS.end(), ALL_KINDS.begin()));
  std::set<std::string_view> listed(ALL_KINDS.begin(), ALL_KINDS.end());
  // This kind has a task type in the table above but stays out of ALL_KINDS, so code that loops
  // over the list does not meet it.
  EXPECT_FALSE(listed.count(KIND_STORYBOARD_IMAGE));
  const std::vector<std::string_view> states(ALL_STATES.begin(), ALL_STATES.end());
  EXPECT_EQ(states, (std::vector<std::string_view>{"prompt_ready", "queued", "generating",
                                                    "generated", "confirmed", "failed"}));
  EXPECT_EQ(std::string_view(DOWNSTREAM_TRIGGER_STATE), STATE_CONFIRMED);
}

}  // namespace
}  // namespace orvane::production
