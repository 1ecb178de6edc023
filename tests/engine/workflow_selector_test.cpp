// The workflow selector: the video and storyboard-image choices with their fallbacks and
// reasons, manual choices (stored and per call), and the variant lists.
#include <gtest/gtest.h>

#include <set>

#include "base/fs.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::engine;
using orvane::testing_support::spit;
using orvane::testing_support::TempFolder;

namespace {

// Three of these keys end in "_standard" and no case expects one. With
// "storyboard_video_short_legacy" missing, the pick goes to the long key although
// "storyboard_video_short_legacy_standard" is registered, so the automatic choice must pass over
// them.
const std::vector<std::string> kVideoKeys = {
    "storyboard_video_short", "storyboard_video_short_legacy", "storyboard_video_short_standard",
    "storyboard_video_short_legacy_standard", "storyboard_video_long", "storyboard_video_firstlast_legacy",
    "storyboard_video_firstlast_legacy_standard"};

// Gives 12 keys: the two without a count, three plain "ref" keys for 1 to 3 and seven "_flux2"
// keys for 1 to 7. The plain 4ref key is left out on purpose: the fallback cases for four
// references rely on its absence, and the last one adds it by hand.
std::vector<std::string> image_keys() {
  std::vector<std::string> k = {"storyboard_image", "storyboard_image_flux2"};
  for (int n = 1; n <= 7; ++n) {
    if (n <= 3) k.push_back("storyboard_image_" + std::to_string(n) + "ref");
    k.push_back("storyboard_image_" + std::to_string(n) + "ref_flux2");
  }
  return k;
}

// Each test calls with() first, since registry and selector are null until then. The members stand
// in the order in which they are built from one another, so destruction runs the other way:
// selector, registry, store and finally the folder with the registry file.
class Selector : public ::testing::Test {
 protected:
  // Every key named gets a binding with a workflow file of its own name; `blank` keys are
  // registered without a workflow.
  WorkflowSelector& with(const std::vector<std::string>& keys, const std::vector<std::string>& blank = {}) {
    Json tasks = Json::object();
    for (const auto& k : keys) tasks[k] = {{"workflow", k + ".json"}, {"engine", "e_" + k}};
    // This loop runs second, so a key in both lists ends up blank. Tests therefore drop a key with
    // all_but() and name it in `blank` just to show that it is registered without a workflow.
    for (const auto& k : blank) tasks[k] = {{"workflow", ""}, {"note", "blank"}};
    spit(tmp.path / "registry.json", Json{{"tasks", tasks}}.dump());
    // The old selector was built on the registry that the next line replaces, so it goes first. A
    // reference returned by an earlier with() is dead from here on.
    selector.reset();
    registry = std::make_unique<WorkflowRegistry>(tmp.path / "registry.json", store, tmp.path);
    selector = std::make_unique<WorkflowSelector>(*registry);
    return *selector;
  }
  // Keeps the order of the keys that remain. A name in `drop` that is not among the keys has no
  // effect, so a misspelt one would leave the full set registered.
  std::vector<std::string> all_but(std::vector<std::string> keys, const std::set<std::string>& drop) {
    std::vector<std::string> out;
    for (auto& k : keys)
      if (!drop.count(k)) out.push_back(k);
    return out;
  }

  TempFolder tmp;
  WorkflowStore store{tmp.path / "wf", tmp.path};
  std::unique_ptr<WorkflowRegistry> registry;
  std::unique_ptr<WorkflowSelector> selector;
};

struct Pick {
  const char* key;
  const char* reason;
};

// Relies on with() naming each workflow file after its key: comparing "workflow" with key +
// ".json" proves that the entry belongs to the key reported beside it. With `found` false the
// entry must be null, while key and reason are still filled in. The ASSERT leaves only this
// helper, so the calling test goes on with its next case.
void expect_pick(const WorkflowSelection& r, const Pick& want, bool found = true) {
  EXPECT_EQ(r.reg_key, want.key);
  EXPECT_EQ(r.reason, want.reason);
  if (found) {
    ASSERT_TRUE(r.entry.is_object());
    EXPECT_EQ(r.entry["workflow"], std::string(want.key) + ".json");
  } else {
    EXPECT_TRUE(r.entry.is_null());
  }
}

}  // namespace

TEST_F(Selector, VideoChoice) {
  WorkflowSelector& s = with(kVideoKeys);
  struct Case {
    const char* constraints;
    Pick pick;
  };
  // Null constraints count as a scene with characters lasting 5 s. The duration is printed as its
  // JSON number was written, so 8 gives "8s" but 5.0 gives "5.0s". Both first/last engines win
  // over has_characters, and an engine the selector does not know ("wan22") changes nothing, nor
  // does ref_count.
  const std::vector<Case> cases = {
      {"null", {"storyboard_video_short", "H3_ref2va Turbo 4步加速（有角色，场景图+角色立绘，时长 5s）"}},
      {R"({"duration_sec": 8})", {"storyboard_video_short", "H3_ref2va Turbo 4步加速（有角色，场景图+角色立绘，时长 8s）"}},
      {R"({"duration_sec": 5.0, "has_characters": false})",
       {"storyboard_video_short_legacy", "H3_i2v Turbo 4步加速（空镜转场，无角色，时长 5.0s）"}},
      {R"({"duration_sec": 3.5, "video_engine": "h3_fl2v", "has_characters": false})",
       {"storyboard_video_firstlast_legacy", "H3_fl2v 首尾视频（手动指定/前端工具，时长 3.5s）"}},
      {R"({"video_engine": "ltx_firstlast"})",
       {"storyboard_video_firstlast_legacy", "H3_fl2v 首尾视频（手动指定/前端工具，时长 5s）"}},
      {R"({"video_engine": "wan22", "ref_count": 9})",
       {"storyboard_video_short", "H3_ref2va Turbo 4步加速（有角色，场景图+角色立绘，时长 5s）"}},
  };
  for (const auto& c : cases) expect_pick(s.select("storyboard_video", Json::parse(c.constraints)), c.pick);
}

TEST_F(Selector, VideoFallbacks) {
  // The other character variant is never tried; the long key is the last resort.
  expect_pick(with(all_but(kVideoKeys, {"storyboard_video_short_legacy"}))
                  .select("storyboard_video", Json::parse(R"({"has_characters": false})")),
              {"storyboard_video_long", "H3 Turbo 工作流（最终回退，时长 5s）"});
  // Dropped and then registered blank: an entry without a workflow counts as unusable here, just
  // like a missing one, and the choice moves on to the long key.
  expect_pick(with(all_but(kVideoKeys, {"storyboard_video_firstlast_legacy"}), {"storyboard_video_firstlast_legacy"})
                  .select("storyboard_video", Json::parse(R"({"video_engine": "h3_fl2v"})")),
              {"storyboard_video_long", "H3 Turbo 工作流（最终回退，时长 5s）"});
  // Even the last resort must have a workflow. With the long key blank the result carries the task
  // type itself as its key and a null entry, so a caller has to look at the entry, not at whether
  // a key is set.
  expect_pick(with({"storyboard_image"}, {"storyboard_video_long"}).select("storyboard_video"),
              {"storyboard_video", "未注册视频工作流"}, false);
}

TEST_F(Selector, StoryboardImageFirstChoiceByEngineAndCount) {
  WorkflowSelector& s = with(image_keys());
  struct Case {
    const char* constraints;
    Pick pick;
  };
  // With no references the result is "storyboard_image" even though "storyboard_image_flux2" is
  // registered. has_reference without a ref_count counts as one image. For two images, leaving the
  // engine out gives the 5ref key while naming "Flux2" gives the 2ref one. From four images up the
  // engine alters at most the reason, never the key. Counts above 7 use the 7ref key, but the text
  // keeps the real number: 9 gives "9张参考图" with "截断到7ref".
  const std::vector<Case> cases = {
      {"{}", {"storyboard_image", "无参考图，Flux2合集文生图组不完整，回退Krea2"}},
      {R"({"storyboard_engine": "qwen"})", {"storyboard_image", "无参考图，使用Krea2文生图"}},
      {R"({"ref_count": 2})", {"storyboard_image_5ref_flux2", "2张参考图，Flux2用5ref工作流(空缺复用第1张)"}},
      {R"({"has_reference": true, "storyboard_engine": "qwen"})",
       {"storyboard_image_1ref", "1张参考图，使用Flux2单图多图参考"}},
      {R"({"ref_count": 3, "storyboard_engine": "qwen"})", {"storyboard_image_3ref", "3张参考图，使用Flux2三图多图参考"}},
      {R"({"ref_count": 2, "storyboard_engine": "Flux2"})",
       {"storyboard_image_2ref_flux2", "2张参考图，使用Flux2双图多图参考"}},
      {R"({"ref_count": 4})", {"storyboard_image_4ref_flux2", "4张参考图（3人场景），Flux2 4ref多角色专用工作流"}},
      {R"({"ref_count": 4, "storyboard_engine": "qwen"})",
       {"storyboard_image_4ref_flux2", "4张参考图（3人场景），Flux2 4ref多角色专用工作流"}},
      {R"({"ref_count": 5})", {"storyboard_image_5ref_flux2", "5张参考图（4人场景），Flux2多角色"}},
      {R"({"ref_count": 5, "storyboard_engine": "qwen"})",
       {"storyboard_image_5ref_flux2", "5张参考图，Qwen3图限制，回退Flux2多角色"}},
      {R"({"ref_count": 6})", {"storyboard_image_6ref_flux2", "6张参考图（5人场景），Flux2多角色"}},
      {R"({"ref_count": 6, "storyboard_engine": "qwen"})",
       {"storyboard_image_6ref_flux2", "6张参考图（5人场景），超出Qwen 5图限制，回退Flux2多角色"}},
      {R"({"ref_count": 9})", {"storyboard_image_7ref_flux2", "9张参考图（6人及以上场景），Flux2多角色（截断到7ref）"}},
      {R"({"ref_count": 8, "storyboard_engine": "qwen"})",
       {"storyboard_image_7ref_flux2", "8张参考图（6人及以上场景），超出Qwen 5图限制，回退Flux2多角色（截断到7ref）"}},
      {R"({"ref_count": 7, "storyboard_engine": "sdxl"})",
       {"storyboard_image_7ref_flux2", "7张参考图，Qwen3图限制，回退Flux2多角色"}},
  };
  for (const auto& c : cases) {
    // Failures inside expect_pick are reported at the helper's own lines, so the trace is what
    // tells which row of the table failed.
    SCOPED_TRACE(c.constraints);
    expect_pick(s.select("storyboard_image", Json::parse(c.constraints)), c.pick);
  }
}

TEST_F(Selector, StoryboardImageFallbacks) {
  const auto keys = image_keys();
  // `drop` leaves keys out of the registry and `blank` puts keys back without a workflow. `found`
  // tells whether the chosen entry has a usable workflow file; when it is false, the entry is null
  // or the blank one, depending on `blank`.
  struct Case {
    std::set<std::string> drop;
    std::vector<std::string> blank;
    const char* constraints;
    Pick pick;
    bool found;
  };
  // For the single fallback step the selector swaps between the plain and the "_flux2" form of the
  // wanted key. With 4ref_flux2 missing and no engine named, that would be
  // "storyboard_image_4ref", which image_keys() does not hold, so the pick ends at
  // "storyboard_image". For 5 to 7 images, and for 2 without an engine, no such step follows: the
  // result names the missing key.
  const std::vector<Case> cases = {
      // the fixed multi-reference keys end there, even with other keys usable
      {{"storyboard_image_5ref_flux2"}, {}, R"({"ref_count": 2})",
       {"storyboard_image_5ref_flux2", "Flux2多角色变体未注册: storyboard_image_5ref_flux2"}, false},
      {{"storyboard_image_7ref_flux2"}, {}, R"({"ref_count": 7})",
       {"storyboard_image_7ref_flux2", "Flux2多角色变体未注册: storyboard_image_7ref_flux2"}, false},
      {{"storyboard_image_6ref_flux2"}, {}, R"({"ref_count": 6, "storyboard_engine": "qwen"})",
       {"storyboard_image_6ref_flux2", "Flux2多角色回退变体未注册: storyboard_image_6ref_flux2"}, false},
      // the other engine's key
      {{"storyboard_image_1ref"}, {}, R"({"ref_count": 1, "storyboard_engine": "qwen"})",
       {"storyboard_image_1ref_flux2", "qwen引擎不可用，回退到Flux2"}, true},
      // another engine appends "_flux2" to a key that already ends so: nothing to find
      {{"storyboard_image_3ref_flux2"}, {}, R"({"ref_count": 3, "storyboard_engine": "other"})",
       {"storyboard_image", "参考图变体不可用，回退到Krea2文生图"}, true},
      {{"storyboard_image_4ref_flux2"}, {}, R"({"ref_count": 4})",
       {"storyboard_image", "参考图变体不可用，回退到Krea2文生图"}, true},
      // registered without a workflow: not usable, but the last fallback takes it
      {{"storyboard_image"}, {"storyboard_image"}, "{}",
       {"storyboard_image", "参考图变体不可用，回退到Krea2文生图"}, false},
      {{"storyboard_image", "storyboard_image_4ref_flux2"}, {}, R"({"ref_count": 4})",
       {"storyboard_image", "未注册分镜图工作流"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraints);
    // Registry and selector are rebuilt for each row, so no row sees the keys of the one before.
    WorkflowSelection r = with(all_but(keys, c.drop), c.blank).select("storyboard_image", Json::parse(c.constraints));
    EXPECT_EQ(r.reg_key, c.pick.key);
    EXPECT_EQ(r.reason, c.pick.reason);
    // expect_pick() cannot serve here, because a result without a usable workflow may still carry
    // an entry. The blank row gets its registered entry back, recognised by the note that with()
    // wrote, and the other rows get null.
    if (c.found) {
      EXPECT_EQ(r.entry["workflow"], std::string(c.pick.key) + ".json");
    }
    else if (c.blank.empty()) EXPECT_TRUE(r.entry.is_null());
    else EXPECT_EQ(r.entry["note"], "blank");
  }
  // The counterpart of the 4ref row above: once the plain key exists, the swap from "_flux2" finds
  // it and "storyboard_image" is no longer reached.
  std::vector<std::string> with_4ref = all_but(keys, {"storyboard_image_4ref_flux2"});
  with_4ref.push_back("storyboard_image_4ref");
  expect_pick(with(with_4ref).select("storyboard_image", Json::parse(R"({"ref_count": 4})")),
              {"storyboard_image_4ref", "flux2引擎不可用，回退到Qwen"});
}

TEST_F(Selector, ManualChoicesStoredAndPerCall) {
  WorkflowSelector& s = with(image_keys(), {"storyboard_image_7ref_ipadapter"});
  s.set_manual_override("scene_image", std::nullopt);  // nothing stored: no error
  EXPECT_FALSE(s.get_manual_override("scene_image"));

  // A manual choice is taken even if its entry has no workflow. Automatically, two references
  // would have led to the 5ref key, as the empty per-call choice shows further down.
  s.set_manual_override("storyboard_image", "storyboard_image_7ref_ipadapter");
  WorkflowSelection r = s.select("storyboard_image", Json::parse(R"({"ref_count": 2})"));
  EXPECT_EQ(r.reg_key, "storyboard_image_7ref_ipadapter");
  EXPECT_EQ(r.reason, "用户指定工作流: ");  // the entry's workflow, empty as it is
  // A per-call choice takes the stored one's place; empty means automatic.
  r = s.select("storyboard_image", Json::parse(R"({"ref_count": 2})"), std::string("storyboard_image_3ref"));
  EXPECT_EQ(r.reason, "用户指定工作流: storyboard_image_3ref.json");
  r = s.select("storyboard_image", Json::parse(R"({"ref_count": 2})"), std::string());
  EXPECT_EQ(r.reg_key, "storyboard_image_5ref_flux2");
  // An unregistered key is passed over silently but stays stored.
  s.set_manual_override("storyboard_image", "no_such_key");
  // With the stored key unknown and no constraints given, this is the automatic pick for no
  // references. The getter still returns the unknown key, so a set override does not mean that it
  // is in effect.
  EXPECT_EQ(s.select("storyboard_image").reg_key, "storyboard_image");
  EXPECT_EQ(s.get_manual_override("storyboard_image"), "no_such_key");

  // The file is rewritten and reloaded without with(), which would replace the selector: `s` must
  // see the new entries through the registry it was built on. The "bare" entry has no workflow
  // field at all, so the reason names the key instead, unlike the empty field above, which is
  // printed as it is.
  Json tasks = Json::object();
  tasks["bare"] = {{"engine", "x"}};
  spit(tmp.path / "registry.json", Json{{"tasks", tasks}}.dump());
  registry->reload();
  s.set_manual_override("scene_image", "bare");
  EXPECT_EQ(s.select("scene_image").reason, "用户指定工作流: bare");
}

// For these types the constraints play no part: three references still give the plain
// "scene_image" key. An unregistered type comes back as its own key with a null entry.
TEST_F(Selector, OtherTaskTypesTakeTheirOwnBinding) {
  WorkflowSelector& s = with({"scene_image"});
  WorkflowSelection r = s.select("scene_image", Json::parse(R"({"ref_count": 3})"));
  expect_pick(r, {"scene_image", "使用注册的scene_image工作流"});
  expect_pick(s.select("character_three_view"), {"character_three_view", "未注册: character_three_view"}, false);
}

TEST_F(Selector, VariantLists) {
  // Registered long before short, yet expected the other way round, so the order comes from the
  // selector's own list and not from the registry. The blank keys must not show up in a list.
  WorkflowSelector& s = with({"storyboard_video_long", "storyboard_video_short", "scene_image_flux2", "tool_x"},
                             {"storyboard_video_short_legacy", "tool_blank"});
  // Joins key and label into one string, so that a single vector comparison checks the order, the
  // keys and the labels.
  auto keys = [](const std::vector<WorkflowVariant>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.reg_key + "=" + x.label);
    return out;
  };
  EXPECT_EQ(keys(s.list_variants("storyboard_video")),
            (std::vector<std::string>{"storyboard_video_short=H3_ref2va_Turbo加速（默认，6步，速度提升3-5倍）",
                                      "storyboard_video_long=H3_ref2va_Turbo（仅手动选择）"}));
  // The variant is listed although "scene_image" itself is not registered: each key of a list is
  // looked up on its own.
  EXPECT_EQ(keys(s.list_variants("scene_image")), std::vector<std::string>{"scene_image_flux2=Flux2文生图"});
  EXPECT_TRUE(s.list_variants("storyboard_image").empty());
  // A type without a variant list of its own yields its own key, which also serves as the label,
  // provided that it has a workflow.
  EXPECT_EQ(keys(s.list_variants("tool_x")), std::vector<std::string>{"tool_x=tool_x"});
  EXPECT_TRUE(s.list_variants("tool_blank").empty());
  EXPECT_EQ(s.list_variants("tool_x")[0].entry["engine"], "e_tool_x");
}
