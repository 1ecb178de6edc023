/*
 * Checks the environment checker and its text report against a throwaway ComfyUI tree. The fixture
 * builds a tree that passes, a test then removes, renames or adds entries, and the checker's Json
 * result is compared with exact counts, lists and paths. That result is what format_report turns
 * into text, so the report tests feed it either a checker result or one written by hand. The
 * figure 71 that recurs is one check of the root plus 52 node packages, 11 workflows and 7 models;
 * optional items are reported but not counted.
 */
#include "setup/environment_checker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/errors.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "setup/setup_test_util.h"
#include "test_util.h"

namespace orvane::setup {
namespace {

namespace sfs = std::filesystem;
using testing::make_comfyui_tree;
using testing::touch;
using testing_support::TempFolder;

// The members are public because the lambdas in StopsAtTheRootOrAtMainPy reach root_ and check()
// through an EnvironmentCheck reference. Protected access through a base reference is refused
// inside the class TEST_F derives, so making them protected would stop that test from compiling.
class EnvironmentCheck : public ::testing::Test {
 public:
  // Runs before each TEST_F body, so a test can damage its tree without affecting another. Within
  // one test the tree is shared, and a loop over cases has to rebuild it itself.
  void SetUp() override { make_comfyui_tree(root_); }

  // Passes the root as the argument, while the reader returns null and the fallback is a different
  // path, so a result with root_ in it can only have come from the argument. The checker is built
  // anew on each call, which lets a test change the tree and check again.
  Json check() const {
    EnvironmentChecker checker([] { return Json(); }, "/nowhere");
    return checker.check_environment(path_str(root_));
  }
  const Json& summary(const Json& r) const { return r.at("summary"); }

  // Must stay declared before root_: members are initialised in declaration order and root_ is
  // computed from tmp_.path.
  TempFolder tmp_;
  sfs::path root_ = tmp_.path / "ComfyUI";
};

// Pins the table sizes the totals elsewhere depend on: 4 + 48 + 11 + 7 = 70 required rows, plus
// the root check, gives 71. Adding or removing a required row means updating the totals, the row
// indexes and the report line numbers in the tests below.
TEST(EnvironmentTables, HaveTheirRowsAndClasses) {
  EXPECT_EQ(REQUIRED_CORE_NODES.size(), 4u);
  EXPECT_EQ(REQUIRED_IMPORTANT_NODES.size(), 48u);
  EXPECT_EQ(OPTIONAL_NODES.size(), 4u);
  EXPECT_EQ(REQUIRED_WORKFLOWS.size(), 11u);
  EXPECT_EQ(REQUIRED_MODELS.size(), 7u);
  EXPECT_EQ(OPTIONAL_MODELS.size(), 15u);
  // Collected as a set, so the comparison ignores where the critical rows stand in the table and
  // still fails if one is added or dropped.
  std::set<std::string> critical_important;
  for (const Json& row : REQUIRED_IMPORTANT_NODES) {
    EXPECT_FALSE(row["description"].get<std::string>().empty()) << row["name"];
    if (row["critical"].get<bool>()) critical_important.insert(row["name"]);
  }
  EXPECT_EQ(critical_important, (std::set<std::string>{"TE-Speed-MiniMaxH3", "ComfyUI-GGUF"}));
  for (const Json& row : REQUIRED_CORE_NODES) EXPECT_TRUE(row["critical"].get<bool>());
  for (const Json& row : REQUIRED_MODELS) EXPECT_TRUE(row["critical"].get<bool>());
  for (const Json& row : REQUIRED_WORKFLOWS) EXPECT_TRUE(utf8::starts_with(row["name"].get<std::string>(), "【软件专用】"));
}

TEST_F(EnvironmentCheck, CompleteTreePassesEveryCheck) {
  const Json r = check();
  EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_TRUE(r["comfyui_root_valid"].get<bool>());
  EXPECT_EQ(r["comfyui_root"], path_str(root_));
  // The two optional tables, 4 packages and 15 models, are left out of total_checks although their
  // items appear in the result.
  EXPECT_EQ(summary(r), (Json{{"total_checks", 71}, {"passed", 71}, {"failed", 0},
                              {"missing_critical_count", 0}, {"missing_normal_count", 0}}));
  // The order of the keys is checked, not just their presence, so Json has to keep insertion
  // order; sorted keys would put "comfyui_root" first and fail here.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "comfyui_root", "comfyui_root_valid", "nodes", "workflows", "models",
                                            "summary"}));
  // Core and important packages are joined into one list, 4 + 48 = 52, with the core rows at
  // indexes 0 to 3. Later tests index into this list on that basis.
  EXPECT_EQ(r["nodes"]["required"].size(), 52u);
  EXPECT_EQ(r["nodes"]["optional"].size(), 4u);
  EXPECT_EQ(r["workflows"]["required"].size(), 11u);
  EXPECT_EQ(r["models"]["required"].size(), 7u);
  EXPECT_EQ(r["models"]["optional"].size(), 15u);
  EXPECT_EQ(r["nodes"]["required"][0],
            (Json{{"name", "ComfyUI-Reelix-Literals"},
                  {"description", "字面量节点（Int/Float/String）- 动作迁移工作流必需"},
                  {"critical", true},
                  {"exists", true},
                  {"path", path_str(root_ / "custom_nodes" / "ComfyUI-Reelix-Literals")}}));
  // Optional rows carry no "critical" key at all, so code reading the result must not expect one
  // there.
  EXPECT_FALSE(r["nodes"]["optional"][0].contains("critical"));
  EXPECT_FALSE(r["models"]["optional"][0].contains("critical"));
  EXPECT_EQ(r["models"]["optional"][1]["path"],
            path_str(root_ / "models" / "diffusion_models" / "Krea2" / "krea2_turbo_int8_convrot.safetensors"));
  for (const char* section : {"nodes", "models"})
    for (const char* list : {"required", "optional"})
      for (const Json& item : r[section][list]) EXPECT_TRUE(item["exists"].get<bool>()) << item.dump();
}

// ComfyUI v0.30.0 on defines the H3 nodes itself: no vendor pack is needed and the workflows
// asked for are those built on its own nodes; an older ComfyUI still needs the pack.
TEST_F(EnvironmentCheck, H3NodesJudgedByTheFormTheEngineHas) {
  const sfs::path wf = root_ / "user" / "default" / "workflows";
  // The tree starts with the vendor pack and without ComfyUI's own H3 file, so removing the pack
  // leaves neither form in place.
  sfs::remove_all(root_ / "custom_nodes" / H3_VENDOR_PACK);
  Json r = check();
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["nodes"]["missing_critical"], Json::array({H3_VENDOR_PACK}));

  // The presence of this one file switches the checker to ComfyUI's own form. The pack stays
  // removed for the rest of the test, which proves it is no longer asked for.
  touch(root_ / "comfy_extras" / "nodes_minimax_h3.py");
  r = check();
  EXPECT_FALSE(r["ok"].get<bool>());  // the workflows of ComfyUI's form are not there yet
  EXPECT_TRUE(r["nodes"]["missing_critical"].empty());
  // Index 4 is the first important package, right after the 4 core rows. In this form the row
  // names the engine's file, relative to the root, and it stays critical.
  const Json h3 = r["nodes"]["required"][4];
  EXPECT_EQ(h3["name"], "comfy_extras/nodes_minimax_h3.py");
  EXPECT_EQ(h3["exists"], true);
  EXPECT_EQ(h3["critical"], true);
  // The names come back in the order the checker lists them, and the vector comparison depends on
  // that order.
  std::vector<std::string> missing = r["workflows"]["missing"].get<std::vector<std::string>>();
  EXPECT_EQ(missing, (std::vector<std::string>{"【软件专用】H3_i2v_首帧图生视频_ComfyUI.json", "【软件专用】H3_fl2v_首尾帧生视频_ComfyUI.json",
                                               "【软件专用】H3_ref2va_参考生视频_ComfyUI.json", "【软件专用】H3_t2va_文生视频_ComfyUI.json",
                                               "【软件专用】H3联动生视频_ComfyUI.json"}));
  // Creating just the files reported missing is enough to pass, so the list was complete. The
  // workflows of the other form are still on disk and do not count against the result.
  for (const auto& name : missing) touch(wf / name);
  r = check();
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(summary(r)["failed"], 0);
}

// The early stops: nothing beyond the root is looked at.
TEST_F(EnvironmentCheck, StopsAtTheRootOrAtMainPy) {
  // expected_root is Json and not a string because the result keeps the difference between a null
  // root, an empty one and a path.
  struct Case {
    const char* what;
    std::function<Json(EnvironmentCheck&)> run;
    Json expected_root;
  };
  // Captured by reference in the "root missing" case. That holds because the cases run in the loop
  // below, while this string is still alive.
  const std::string missing = path_str(tmp_.path / "absent");
  // The first two cases show that the fallback "/x" is not used when the reader merely has nothing
  // to give: a null setting yields a null root, and an empty one yields "".
  // RootComesFromTheArgumentTheSettingOrTheFallback shows the fallback being taken when the reader
  // throws.
  const Case cases[] = {
      {"nothing configured", [](EnvironmentCheck&) { return EnvironmentChecker([] { return Json(); }, "/x").check_environment(); },
       Json()},
      {"empty argument, empty setting",
       [](EnvironmentCheck&) { return EnvironmentChecker([] { return Json(""); }, "/x").check_environment(""); }, Json("")},
      {"root missing",
       [&](EnvironmentCheck&) { return EnvironmentChecker([] { return Json(); }, "/x").check_environment(missing); },
       Json(missing)},
      {"no main.py",
       [](EnvironmentCheck& t) {
         // This alters the fixture's tree, and the loop below does not rebuild it. A case added
         // after this one would find a root without main.py.
         sfs::remove(t.root_ / "main.py");
         return t.check();
       },
       Json(path_str(root_))},
  };
  for (const Case& c : cases) {
    const Json r = c.run(*this);
    EXPECT_FALSE(r["ok"].get<bool>()) << c.what;
    EXPECT_FALSE(r["comfyui_root_valid"].get<bool>()) << c.what;
    EXPECT_EQ(r["comfyui_root"], c.expected_root) << c.what;
    // The stop counts as the single failed check, yet both missing counts stay 0, since they count
    // packages, workflows and models and not the root. A caller has to look at ok or failed to
    // notice it.
    EXPECT_EQ(summary(r), (Json{{"total_checks", 1}, {"passed", 0}, {"failed", 1},
                                {"missing_critical_count", 0}, {"missing_normal_count", 0}}))
        << c.what;
    // The lists are still there but empty, so code such as format_report can read them without a
    // special case for an early stop.
    EXPECT_TRUE(r["nodes"]["required"].empty() && r["workflows"]["required"].empty() &&
                r["models"]["required"].empty() && r["models"]["optional"].empty())
        << c.what;
  }
}

TEST_F(EnvironmentCheck, RootComesFromTheArgumentTheSettingOrTheFallback) {
  const std::string root = path_str(root_);
  EXPECT_TRUE(EnvironmentChecker([&] { return Json(root); }, "/x").check_environment()["ok"].get<bool>());
  // An argument wins over the setting.
  EXPECT_EQ(EnvironmentChecker([] { return Json("/elsewhere"); }, "/x").check_environment(root)["comfyui_root"], root);
  // A failing read falls back to the fixed place.
  const Json r = EnvironmentChecker([]() -> Json { throw RuntimeError("locked"); }, root).check_environment();
  // The exception from the reader does not reach the caller; the second constructor argument
  // becomes the root and the full check runs on it.
  EXPECT_EQ(r["comfyui_root"], root);
  EXPECT_TRUE(r["ok"].get<bool>());
}

TEST_F(EnvironmentCheck, ReadsTheRootFromSettings) {
  // The settings file sits beside the ComfyUI folder and not inside it, so writing it leaves the
  // checked tree as it was. The checker built from Settings takes its root from the "comfyui_root"
  // key.
  Settings settings(tmp_.path / "settings.json");
  settings.update(Json{{"comfyui_root", path_str(root_)}});
  EXPECT_EQ(EnvironmentChecker(settings, "/x").check_environment()["summary"]["passed"], 71);
}

// One removal per case, and what it does to the result.
TEST_F(EnvironmentCheck, EachKindOfGap) {
  // Each case names the state it expects in four missing lists. The ok flag and the failed count
  // are separate because a normal package adds to failed while ok stays true.
  struct Case {
    const char* what;
    std::function<void(const sfs::path&)> remove;
    bool ok;
    int failed;
    Json nodes_critical, nodes_normal, workflows_missing, models_critical;
  };
  // An empty array and not a default Json, which would be null and would not compare equal to the
  // empty lists in the result.
  const Json none = Json::array();
  const Case cases[] = {
      {"critical core package", [](const sfs::path& r) { sfs::remove_all(r / "custom_nodes" / "ComfyUI-SCAIL-Pose"); },
       false, 1, Json::array({"ComfyUI-SCAIL-Pose"}), none, none, none},
      {"critical important package", [](const sfs::path& r) { sfs::remove_all(r / "custom_nodes" / "ComfyUI-GGUF"); },
       false, 1, Json::array({"ComfyUI-GGUF"}), none, none, none},
      {"normal package", [](const sfs::path& r) { sfs::remove_all(r / "custom_nodes" / "mikey_nodes"); }, true, 1, none,
       Json::array({"mikey_nodes"}), none, none},
      {"package without __init__.py",
       [](const sfs::path& r) { sfs::remove(r / "custom_nodes" / "rgthree-comfy" / "__init__.py"); }, true, 1, none,
       Json::array({"rgthree-comfy"}), none, none},
      {"one of a pair", [](const sfs::path& r) { sfs::remove_all(r / "custom_nodes" / "was-node-suite-comfyui"); }, true, 1,
       none, Json::array({"was-node-suite-comfyui"}), none, none},
      {"package under another name",
       [](const sfs::path& r) {
         // The longer name still begins with the package name, so this pins that the whole folder
         // name must match and not just a prefix.
         sfs::rename(r / "custom_nodes" / "comfyui-manager", r / "custom_nodes" / "comfyui-manager.disabled");
       },
       true, 1, none, Json::array({"comfyui-manager"}), none, none},
      {"workflow", [](const sfs::path& r) { sfs::remove(r / "user/default/workflows/【软件专用】放大超清.json"); }, false, 1,
       none, none, Json::array({"【软件专用】放大超清.json"}), none},
      {"model", [](const sfs::path& r) { sfs::remove(r / "models/vae/minimax_h3_audio_vae_fp32.safetensors"); }, false, 1,
       none, none, none, Json::array({"vae/minimax_h3_audio_vae_fp32.safetensors"})},
      {"dangling link for a model",
       [](const sfs::path& r) {
         // The real file has to go first, as create_symlink fails if the name is taken. The link
         // entry then exists but its target does not, and the checker is expected to judge by the
         // target and report the model missing.
         const sfs::path m = r / "models/LLM/Qwen3-VL-8B-Instruct-abliterated-v2.0.Q8_0.gguf";
         sfs::remove(m);
         sfs::create_symlink(r / "nowhere.gguf", m);
       },
       false, 1, none, none, none, Json::array({"LLM/Qwen3-VL-8B-Instruct-abliterated-v2.0.Q8_0.gguf"})},
      {"optional package and model",
       [](const sfs::path& r) {
         // A whole optional package and the whole loras folder vanish, yet failed stays 0 and
         // total_checks stays 71. This also fixes that no required model lives under loras.
         sfs::remove_all(r / "custom_nodes" / "ComfyUI-LTXVideo");
         sfs::remove_all(r / "models" / "loras");
       },
       true, 0, none, none, none, none},
      {"two normal packages",
       [](const sfs::path& r) {
         // Two gaps in one list show that they add up, 71 - 2 = 69 passed, and that the names come
         // out in a fixed order, since Json arrays compare element by element.
         sfs::remove_all(r / "custom_nodes" / "ComfyUI-Frame-Interpolation");
         sfs::remove_all(r / "custom_nodes" / "comfyui-frame-interpolation_cudafull");
       },
       true, 2, none, Json::array({"ComfyUI-Frame-Interpolation", "comfyui-frame-interpolation_cudafull"}), none, none},
  };
  for (const Case& c : cases) {
    // The previous case left a gap in the tree. Without this rebuild the gaps would pile up and
    // the failed counts of later cases would be too high.
    sfs::remove_all(root_);
    make_comfyui_tree(root_);
    c.remove(root_);
    const Json r = check();
    EXPECT_EQ(r["ok"].get<bool>(), c.ok) << c.what;
    EXPECT_EQ(summary(r)["total_checks"], 71) << c.what;
    EXPECT_EQ(summary(r)["failed"], c.failed) << c.what;
    EXPECT_EQ(summary(r)["passed"], 71 - c.failed) << c.what;
    EXPECT_EQ(r["nodes"]["missing_critical"], c.nodes_critical) << c.what;
    EXPECT_EQ(r["nodes"]["missing_normal"], c.nodes_normal) << c.what;
    EXPECT_EQ(r["workflows"]["missing"], c.workflows_missing) << c.what;
    EXPECT_EQ(r["models"]["missing_critical"], c.models_critical) << c.what;
    // Holds for all cases because each row of REQUIRED_MODELS is critical, as the table test
    // asserts, so a required model cannot end up in the normal list.
    EXPECT_EQ(r["models"]["missing_normal"], none) << c.what;
    // Missing workflows count as critical although their list has no critical and normal halves.
    // For the "workflow" case the sum is 0 + 1 + 0 = 1, which agrees with ok being false.
    EXPECT_EQ(summary(r)["missing_critical_count"],
              c.nodes_critical.size() + c.workflows_missing.size() + c.models_critical.size())
        << c.what;
    EXPECT_EQ(summary(r)["missing_normal_count"], c.nodes_normal.size()) << c.what;
  }
}

// A missing item has no entry on disk to show, so its path is the root joined with the table's own
// spelling. The expected strings are built by plain concatenation to fix the exact text.
TEST_F(EnvironmentCheck, MissingItemsKeepTheirTablePath) {
  sfs::remove(root_ / "models/text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors");
  // Removes the parent folder as well as the file, so the path has to come out whole even when the
  // lookup cannot get past diffusion_models.
  sfs::remove_all(root_ / "models/diffusion_models/Krea2");
  const Json r = check();
  EXPECT_EQ(r["models"]["required"][4]["exists"], false);
  EXPECT_EQ(r["models"]["required"][4]["path"],
            path_str(root_) + "/models/text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors");
  EXPECT_EQ(r["models"]["optional"][1]["exists"], false);
  EXPECT_EQ(r["models"]["optional"][1]["path"],
            path_str(root_) + "/models/diffusion_models/Krea2/krea2_turbo_int8_convrot.safetensors");
}

// Names match ignoring ASCII case, as on the file systems the bundles come from; the path
// shows the entry found.
TEST_F(EnvironmentCheck, NamesMatchIgnoringAsciiCase) {
  sfs::rename(root_ / "custom_nodes" / "comfyui-KJNodes", root_ / "custom_nodes" / "ComfyUI-KJNodes");
  sfs::rename(root_ / "models" / "LLM", root_ / "models" / "llm");
  sfs::rename(root_ / "models/vae/Krea2", root_ / "models/vae/KREA2");
  // The marker file inside a package is matched by the same rule as the folder, so this package
  // still counts as present.
  sfs::rename(root_ / "custom_nodes/comfyui-rmbg/__init__.py", root_ / "custom_nodes/comfyui-rmbg/__INIT__.py");
  const Json r = check();
  EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(summary(r)["passed"], 71);
  // Index 4 + 19 is row 19 of the important table after the 4 core rows. The name keeps the
  // table's spelling while the path, checked next, has the spelling on disk.
  EXPECT_EQ(r["nodes"]["required"][4 + 19]["name"], "comfyui-KJNodes");
  EXPECT_EQ(r["nodes"]["required"][4 + 19]["path"], path_str(root_ / "custom_nodes" / "ComfyUI-KJNodes"));
  // Here the differing part is a folder in the middle of the path, so each component is looked up
  // ignoring case and not just the last one.
  EXPECT_EQ(r["models"]["required"][0]["path"],
            path_str(root_ / "models" / "llm" / "Qwen3-VL-8B-Instruct-abliterated-v2.0.Q8_0.gguf"));
  EXPECT_EQ(r["models"]["optional"][3]["path"], path_str(root_ / "models/vae/KREA2/Krea2-HD-vae.safetensors"));
  EXPECT_TRUE(r["models"]["optional"][3]["exists"].get<bool>());
}

TEST_F(EnvironmentCheck, WhatCountsAsPresent) {
  // A folder where a model file is expected, and a link to a package folder.
  const sfs::path model = root_ / "models/vae/minimax_h3_video_vae_fp16.safetensors";
  // The file is removed so that a folder can take its name. Presence is then judged by the name
  // alone, and the kind of entry behind it does not matter for a model.
  sfs::remove(model);
  sfs::create_directories(model);
  const sfs::path pkg = root_ / "custom_nodes" / "comfy_mtb";
  // Moved outside the root, so the only trace left in custom_nodes is the link. The package passes
  // only if the link is followed to the folder that holds its __init__.py.
  sfs::rename(pkg, tmp_.path / "mtb-real");
  sfs::create_directory_symlink(tmp_.path / "mtb-real", pkg);
  const Json r = check();
  EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(summary(r)["passed"], 71);
}

// Compares the whole text, so spacing and blank lines are fixed too. With nothing listed, each
// section keeps its heading and a count of 0, and the lines for missing items are left out. The
// test relies on /srv/none not being a usable root on the machine.
TEST(EnvironmentReport, EarlyStop) {
  const Json r = EnvironmentChecker([] { return Json("/srv/none"); }, "/x").check_environment();
  EXPECT_EQ(format_report(r),
            "======================================================================\n"
            "环境完整性检测报告\n"
            "======================================================================\n"
            "\n"
            "ComfyUI 根目录: /srv/none\n"
            "  有效性: FAIL\n"
            "\n"
            "检测汇总: 0/1 通过\n"
            "  关键缺失: 0\n"
            "  非关键缺失: 0\n"
            "  整体状态: FAIL - 有缺失\n"
            "\n"
            "【节点包检测】\n"
            "  必需节点包: 0 个\n"
            "\n"
            "【工作流检测】\n"
            "  必需工作流: 0 个\n"
            "\n"
            "【模型检测】\n"
            "  必需模型: 0 个\n");
  // A null root is printed as None, unlike an empty string, which would leave nothing after the
  // colon.
  const Json none = EnvironmentChecker([] { return Json(); }, "/x").check_environment();
  EXPECT_TRUE(utf8::contains(format_report(none), "\nComfyUI 根目录: None\n"));
}

TEST_F(EnvironmentCheck, ReportOfACompleteTree) {
  const std::string text = format_report(check());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  // Keeps what follows the last newline. As the text ends in a newline this is an empty string,
  // which is why the final index, 90, is "".
  lines.push_back(text.substr(start));
  // The count follows from the layout: 14 lines up to the package count, 52 packages, 3 lines to
  // the workflow count, 11 workflows, 3 lines to the model count, 7 models and the empty tail, 14
  // + 52 + 3 + 11 + 3 + 7 + 1 = 91. The indexes below shift with any change to a required table.
  ASSERT_EQ(lines.size(), 91u);
  EXPECT_EQ(lines[4], "ComfyUI 根目录: " + path_str(root_));
  EXPECT_EQ(lines[5], "  有效性: OK");
  EXPECT_EQ(lines[7], "检测汇总: 71/71 通过");
  EXPECT_EQ(lines[10], "  整体状态: OK - 环境完整");
  EXPECT_EQ(lines[12], "【节点包检测】");
  EXPECT_EQ(lines[13], "  必需节点包: 52 个");
  EXPECT_EQ(lines[14], "    [OK] ComfyUI-Reelix-Literals - 字面量节点（Int/Float/String）- 动作迁移工作流必需");
  EXPECT_EQ(lines[65], "    [OK] was-node-suite-comfyui - WAS 节点套件");
  EXPECT_EQ(lines[66], "");
  EXPECT_EQ(lines[67], "【工作流检测】");
  EXPECT_EQ(lines[68], "  必需工作流: 11 个");
  EXPECT_EQ(lines[69], "    [OK] 【软件专用】Flux2单图生图.json - Flux2 单图生图");
  EXPECT_EQ(lines[81], "【模型检测】");
  EXPECT_EQ(lines[82], "  必需模型: 7 个");
  EXPECT_EQ(lines[89], "    [OK] vae/minimax_h3_audio_vae_fp32.safetensors - MiniMax H3 音频 VAE（fp32）");
  EXPECT_EQ(lines[90], "");
  // Item rows are indented by four spaces and the count lines by two, so the prefix test picks out
  // the rows and skips headings and blanks.
  for (size_t i = 14; i < 90; ++i)
    if (utf8::starts_with(lines[i], "    ")) {
      EXPECT_TRUE(utf8::starts_with(lines[i], "    [OK] ")) << lines[i];
    }
}

// Uses a hand-written result to reach lines a real check does not give, such as a required model
// that is not critical. The formatter prints the stored lists and numbers as they are: "it's" is
// in missing_normal without being a required row, and the normal count stays 2 though three names
// are listed.
TEST(EnvironmentReport, EveryMissingList) {
  const Json result = {
      {"ok", false},
      {"comfyui_root", "/r"},
      {"comfyui_root_valid", true},
      {"nodes",
       {{"required", Json::array({{{"name", "A"}, {"description", "da"}, {"critical", true}, {"exists", false}},
                                  {{"name", "B"}, {"description", ""}, {"critical", false}, {"exists", false}},
                                  {{"name", "C"}, {"description", "dc"}, {"critical", false}, {"exists", true}}})},
        {"optional", Json::array({{{"name", "O"}, {"description", "opt"}, {"exists", false}}})},
        {"missing_critical", Json::array({"A"})},
        {"missing_normal", Json::array({"B", "it's"})}}},
      {"workflows",
       {{"required", Json::array({{{"name", "【软件专用】X.json"}, {"description", "x"}, {"exists", false}}})},
        {"missing", Json::array({"【软件专用】X.json"})}}},
      {"models",
       {{"required",
         Json::array({{{"category", "LLM"}, {"filename", "m.gguf"}, {"description", "主模型"}, {"critical", true}, {"exists", false}},
                      {{"category", "vae"}, {"filename", "Krea2/v.safetensors"}, {"description", "v"}, {"critical", false},
                       {"exists", false}}})},
        {"optional", Json::array()},
        {"missing_critical", Json::array({"LLM/m.gguf"})},
        {"missing_normal", Json::array({"vae/Krea2/v.safetensors"})}}},
      {"summary",
       {{"total_checks", 7}, {"passed", 2}, {"failed", 5}, {"missing_critical_count", 3}, {"missing_normal_count", 2}}}};
  // Covers the finer points of the text. An empty description leaves "B - " with its trailing
  // space, a workflow without a critical key is marked plain [MISSING], and the missing optional
  // package O is not shown. Package and workflow names are quoted in the Python manner, switching
  // to double quotes for "it's", while models get one line each.
  EXPECT_EQ(format_report(result),
            "======================================================================\n"
            "环境完整性检测报告\n"
            "======================================================================\n"
            "\n"
            "ComfyUI 根目录: /r\n"
            "  有效性: OK\n"
            "\n"
            "检测汇总: 2/7 通过\n"
            "  关键缺失: 3\n"
            "  非关键缺失: 2\n"
            "  整体状态: FAIL - 有缺失\n"
            "\n"
            "【节点包检测】\n"
            "  必需节点包: 3 个\n"
            "    [MISSING-CRITICAL] A - da\n"
            "    [MISSING] B - \n"
            "    [OK] C - dc\n"
            "  关键缺失节点包: ['A']\n"
            "  非关键缺失节点包: ['B', \"it's\"]\n"
            "\n"
            "【工作流检测】\n"
            "  必需工作流: 1 个\n"
            "    [MISSING] 【软件专用】X.json - x\n"
            "  缺失工作流: ['【软件专用】X.json']\n"
            "\n"
            "【模型检测】\n"
            "  必需模型: 2 个\n"
            "    [MISSING-CRITICAL] LLM/m.gguf - 主模型\n"
            "    [MISSING] vae/Krea2/v.safetensors - v\n"
            "  关键缺失模型:\n"
            "    - LLM/m.gguf\n"
            "  非关键缺失模型:\n"
            "    - vae/Krea2/v.safetensors\n");
}

}  // namespace
}  // namespace orvane::setup
