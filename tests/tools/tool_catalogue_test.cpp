// The tool table, the tool kinds, the workflow file names and the run-time file choices.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_store.h"
#include "test_util.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {
namespace {

using testing_support::spit;
using testing_support::TempFolder;
namespace fs = std::filesystem;

// The expected table holds each id with its icon in display order, and the returned array is
// compared index by index, so adding, dropping or moving a tool means editing this table at the
// same position.
TEST(ToolCatalogue, ToolListHasTheNineteenToolsInOrderWithSevenKeys) {
  const std::vector<std::pair<std::string, std::u32string>> want = {
      {"upscale", U"\U0001F4D0"},         {"text_to_image", U"\U0001F3A8"},    {"multi_ref_image", U"\U0001F5BC"},
      {"flux2_image", U"\U0001F3A8"},     {"flux2_multi_character", U"\U0001F3AD"}, {"h3_i2v", U"\U0001F3AC"},
      {"h3_fl2v", U"\U0001F39E"},         {"h3_ref2va", U"\U0001F3AF"},        {"h3_t2va", U"\u2728"},
      {"character_sheet", U"\U0001F464"}, {"storyboard_grid", U"\U0001F3B4"},  {"h3_unified", U"\U0001F680"},
      {"llm_outline", U"\U0001F4DD"},     {"llm_script", U"\U0001F4D6"},       {"llm_prompt_overview", U"\U0001F5C2"},
      {"llm_extract", U"\U0001F50D"},     {"batch_storyboard", U"\U0001F3AC"}, {"video_concat", U"\U0001F39E"},
      {"out_final", U"\U0001F3C6"}};
  const Json list = get_tool_list();
  // A fatal check, since the loop below indexes the list by the expected count and would read past
  // the end of a shorter one.
  ASSERT_EQ(list.size(), want.size());
  const std::vector<std::string> keys = {"id", "name", "icon", "description", "input_type", "input_accept", "input_label"};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    const Json& item = list[i];
    EXPECT_EQ(item["id"], want[i].first);
    std::vector<std::string> got;
    for (const auto& [k, v] : item.items()) {
      got.push_back(k);
      EXPECT_TRUE(v.is_string());
    }
    // Order matters as well as content: Json has to keep insertion order, because a map sorted by
    // key would yield "description" first instead of "id".
    EXPECT_EQ(got, keys);
    // Decoding to code points makes the match exact: an icon is one code point, so one followed by
    // a variation selector such as U+FE0F would fail.
    EXPECT_EQ(utf8::decode(item["icon"].get<std::string>()), want[i].second);
    // The three input fields move together: a tool with input type "none" has an empty accept list
    // and label, and a tool with another type must fill in both.
    const bool none = item["input_type"] == "none";
    EXPECT_EQ(none, item["input_accept"] == "");
    EXPECT_EQ(none, item["input_label"] == "");
  }
  EXPECT_EQ(list[0]["name"], "放大超清");
  EXPECT_EQ(list[0]["input_accept"], ".png,.jpg,.jpeg,.webp,.mp4,.avi,.mov,.mkv");
  EXPECT_EQ(list[4]["input_label"], "上传5-7张参考图（人物三视图+场景图，按顺序）");
  EXPECT_EQ(list[18]["name"], "导出完整作品");

  // Each call makes new maps.
  Json again = get_tool_list();
  // Changes only this copy; the two checks after it would see "changed" if the list shared storage
  // with later calls or with TOOL_META.
  again[0]["name"] = "changed";
  EXPECT_EQ(get_tool_list()[0]["name"], "放大超清");
  EXPECT_EQ(TOOL_META["upscale"]["name"], "放大超清");
}

// Each row pairs an id with its fixed file name and its two kind flags. The last two rows show how
// unknown ids behave: lookup is case-sensitive, so "Upscale" gets no file and neither flag, just
// like the empty id.
TEST(ToolCatalogue, KindsAndWorkflowFiles) {
  struct Row {
    const char* id;
    std::optional<std::string> file;
    bool llm, special;
  };
  const std::vector<Row> rows = {
      {"upscale", "【软件专用】放大超清.json", false, false},
      {"text_to_image", "【软件专用】Krea2_横竖版生图.json", false, false},
      {"multi_ref_image", "【软件专用】Flux2_5图多角色分镜图.json", false, false},
      {"flux2_image", "【软件专用】Flux2单图生图.json", false, false},
      {"flux2_multi_character", std::nullopt, false, false},
      {"h3_i2v", "【软件专用】H3_i2v_首帧图生视频.json", false, false},
      {"h3_fl2v", "【软件专用】H3_fl2v_首尾帧生视频.json", false, false},
      {"h3_ref2va", "【软件专用】H3_ref2va_参考生视频.json", false, false},
      {"h3_t2va", "【软件专用】H3_t2va_文生视频.json", false, false},
      {"character_sheet", "【软件专用】三视图角色表.json", false, false},
      {"storyboard_grid", "【软件专用】九宫格分镜图.json", false, false},
      {"h3_unified", "【软件专用】H3联动生视频.json", false, false},
      {"llm_outline", std::nullopt, true, false},
      {"llm_script", std::nullopt, true, false},
      {"llm_prompt_overview", std::nullopt, true, false},
      {"llm_extract", std::nullopt, true, false},
      {"batch_storyboard", std::nullopt, false, true},
      {"video_concat", std::nullopt, false, true},
      {"out_final", std::nullopt, false, true},
      {"Upscale", std::nullopt, false, false},
      {"", std::nullopt, false, false},
  };
  size_t workflow_tools = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(get_workflow_filename(r.id), r.file);
    EXPECT_EQ(is_llm_tool(r.id), r.llm);
    EXPECT_EQ(is_special_tool(r.id), r.special);
    // Membership in the workflow table excludes the other two kinds, so a tool is run by a
    // workflow, by the LLM or by special handling, not by two of these.
    if (TOOL_WORKFLOWS.contains(r.id)) {
      ++workflow_tools;
      EXPECT_FALSE(r.llm || r.special);
    }
    if (r.file) {
      EXPECT_TRUE(utf8::starts_with(*r.file, "【软件专用】"));
      EXPECT_TRUE(utf8::ends_with(*r.file, ".json"));
    }
  }
  // Eleven rows carry a file name; the twelfth is flux2_multi_character, which is in the table
  // though its fixed lookup gives nullopt, as its file depends on the reference count. A new
  // workflow row must raise this number.
  EXPECT_EQ(workflow_tools, 12u);
}

// Lays out a ComfyUI root and an app folder side by side in a temporary folder. Tests start with
// neither the LoRA nor a workflow file and add what they need through the helpers.
class Krea2Choice : public ::testing::Test {
 protected:
  fs::path root() const { return tmp.path / "ComfyUI"; }
  fs::path app() const { return tmp.path / "app"; }
  // With as_folder set, a directory is made at the .safetensors path itself; otherwise only its
  // parents are made and a small file is written there.
  void install_lora(bool as_folder = false) {
    const fs::path p = root() / "models" / "loras" / "Krea2" / "tarvik_bypass.safetensors";
    fs::create_directories(as_folder ? p : p.parent_path());
    if (!as_folder) spit(p, "lora");
  }
  // An empty JSON object is enough, as the choice turns on the file being there and not on its
  // content.
  void put_unlimited(const fs::path& dir) {
    fs::create_directories(dir);
    spit(dir / KREA2_WORKFLOW_UNLIMITED, "{}");
  }
  // Must stay declared before store: members are initialised in declaration order, and store's
  // initialiser calls root() and app(), which read tmp.path.
  TempFolder tmp;
  engine::WorkflowStore store{root() / "user" / "default" / "workflows", app()};
};

// Walks one catalogue through the states in turn: nothing present, file only, LoRA and file, file
// removed, file in the other folder. Each step builds on the last, so the order matters.
TEST_F(Krea2Choice, UnlimitedOnlyWithTheLoraAndTheFile) {
  ToolCatalogue no_root("", store);
  ToolCatalogue catalogue(root(), store);
  EXPECT_EQ(catalogue.get_krea2_workflow_filename(), KREA2_WORKFLOW_DEFAULT);

  put_unlimited(app() / "workflows");
  EXPECT_FALSE(catalogue.krea2_lora_available());
  EXPECT_EQ(catalogue.get_krea2_workflow_filename(), KREA2_WORKFLOW_DEFAULT);

  install_lora();
  EXPECT_TRUE(catalogue.krea2_lora_available());
  EXPECT_EQ(catalogue.get_krea2_workflow_filename(), KREA2_WORKFLOW_UNLIMITED);
  EXPECT_EQ(catalogue.get_dynamic_workflow_filename("text_to_image"), KREA2_WORKFLOW_UNLIMITED);
  // Without a ComfyUI root the LoRA counts as absent.
  EXPECT_FALSE(no_root.krea2_lora_available());
  // Both catalogues share the store, so the unlimited file can be found here too; only the missing
  // root brings back the default.
  EXPECT_EQ(no_root.get_dynamic_workflow_filename("text_to_image"), KREA2_WORKFLOW_DEFAULT);

  // Nothing is cached: removing the file falls back at once; the ComfyUI folder serves too.
  fs::remove(app() / "workflows" / KREA2_WORKFLOW_UNLIMITED);
  EXPECT_EQ(catalogue.get_krea2_workflow_filename(), KREA2_WORKFLOW_DEFAULT);
  put_unlimited(store.workflow_dir());
  EXPECT_EQ(catalogue.get_krea2_workflow_filename(), KREA2_WORKFLOW_UNLIMITED);
}

// Uses the shipped registry and both shipped workflows. Both files are in place from the start, so
// installing the LoRA is the one change between the two loops.
TEST_F(Krea2Choice, TheRegistryTakesTheChoiceForTheMainChain) {
  const fs::path shipped = ORVANE_RESOURCES;
  fs::create_directories(app() / "workflows");
  for (const char* name : {KREA2_WORKFLOW_DEFAULT, KREA2_WORKFLOW_UNLIMITED})
    fs::copy_file(shipped / "workflows" / name, app() / "workflows" / name);
  fs::copy_file(shipped / "workflow_registry.json", app() / "workflow_registry.json");
  ToolCatalogue catalogue(root(), store);
  // The lambda holds a reference to catalogue, which therefore has to be declared first and
  // outlive the registry.
  engine::WorkflowRegistry registry(app() / "workflow_registry.json", store, root(),
                                    [&catalogue] { return catalogue.get_krea2_workflow_filename(); });
  for (const char* task : {"character_three_view", "scene_image"})
    EXPECT_EQ(registry.get_task(task)["workflow"], KREA2_WORKFLOW_DEFAULT) << task;
  // The registry already exists at this point, so the new answers below show that it asks the
  // callback on lookup and keeps no name from construction or from the earlier calls.
  install_lora();
  for (const char* task : {"character_three_view", "scene_image"}) {
    EXPECT_EQ(registry.get_task(task)["workflow"], KREA2_WORKFLOW_UNLIMITED) << task;
    EXPECT_EQ(registry.get_workflow_path(task), app() / "workflows" / KREA2_WORKFLOW_UNLIMITED) << task;
  }
  // A task outside the Krea2 choice keeps its own workflow even with the LoRA installed.
  EXPECT_EQ(registry.get_task("character_three_view_flux2")["workflow"], "【软件专用】Flux2文生图.json");
}

// Availability asks only whether the path exists, not whether it is a regular file.
TEST_F(Krea2Choice, AFolderAtTheLoraPathCountsAsInstalled) {
  install_lora(true);
  ToolCatalogue catalogue(root(), store);
  EXPECT_TRUE(catalogue.krea2_lora_available());
}

// A count of 5 picks the five-image file, 7 or more the seven-image file, and anything else,
// unreadable values included, the six-image file.
TEST_F(Krea2Choice, MultiCharacterFileByReferenceCount) {
  ToolCatalogue catalogue(root(), store);
  const std::string five = FLUX2_MULTI_CHARACTER_5, six = FLUX2_MULTI_CHARACTER_6, seven = FLUX2_MULTI_CHARACTER_7;
  // Numbers are truncated, so 5.9 becomes 5 and picks five, where rounding would give six. Text
  // may have outer spaces or a plus sign but must be a whole number, so "5.0" falls back to six.
  // The twenty-digit text is too big for 64 bits yet still counts as at least 7 and must not fall
  // back.
  const std::vector<std::pair<Json, std::string>> rows = {
      {"5", five},   {5, five},    {5.9, five},  {" 5 ", five}, {"7", seven},    {7, seven},  {12, seven},
      {"+8", seven}, {"6", six},   {4, six},     {0, six},      {-3, six},       {"5.0", six}, {"", six},
      {"six", six},  {nullptr, six}, {Json::array({5}), six}, {"99999999999999999999", seven}};
  for (const auto& [v, file] : rows)
    EXPECT_EQ(catalogue.get_dynamic_workflow_filename("flux2_multi_character", {{"ref_count", v}}), file) << v.dump();
  // A missing key and null parameters both act like an unreadable count.
  EXPECT_EQ(catalogue.get_dynamic_workflow_filename("flux2_multi_character", Json::object()), six);
  EXPECT_EQ(catalogue.get_dynamic_workflow_filename("flux2_multi_character", nullptr), six);
  // Tools without a run-time choice give nullopt even when a valid count is passed, including
  // those with a fixed file such as upscale.
  for (const char* id : {"upscale", "llm_outline", "multi_ref_image", "batch_storyboard", "nope"})
    EXPECT_EQ(catalogue.get_dynamic_workflow_filename(id, {{"ref_count", 5}}), std::nullopt) << id;
}

}  // namespace
}  // namespace orvane::tools
