/*
 * Drives the setup wizard's routes over HTTP and checks the JSON replies together with what is
 * left in the settings file and the log. A typical test builds a small folder tree, sends a
 * request through WizardServer and compares the answer with the paths it made. The settings are
 * the state the routes share: save, skip and complete write them, status and the environment
 * checks read them, and reset deletes their file. Tests that need other candidate folders, an
 * engine folder or a special settings path construct their own server, because these are given at
 * construction.
 */
#include "setup/setup_wizard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/json.h"
#include "log_capture.h"
#include "setup/setup_test_util.h"
#include "test_util.h"
#include "setup/wizard_server.h"

namespace orvane::setup {
namespace {

namespace sfs = std::filesystem;
using testing::make_comfyui_tree;
using testing::touch;
using testing_support::LogCapture;
using testing_support::TempFolder;

using testing::Got;
using testing::sorted;
using testing::WizardServer;

// The launcher searches of validate, save and use_bundle_dir are expected to find a file of this
// name.
const std::string kLauncher = "绘世启动器.exe";

// gtest makes a new fixture object for each test, so settings stored by one test do not reach the
// next.
class Wizard : public ::testing::Test {
 protected:
  // bundle/ComfyUI/main.py: a root one level down.
  sfs::path nested() {
    const sfs::path outer = s.tmp.path / "bundle";
    touch(outer / "ComfyUI" / "main.py");
    // The outer folder is returned, not the root. A test posts this path and expects the "ComfyUI"
    // folder below it in the reply.
    return outer;
  }
  WizardServer s;
};

// Order is part of what is checked: the full list of names is compared, and three positions are
// tied to their method and path. Index 5, for example, is check_full_environment in both lists.
TEST_F(Wizard, RoutesInTheirOrder) {
  std::vector<std::string> names, paths;
  const web::RouteGroup group = s.wizard().routes();
  EXPECT_EQ(group.name(), "setup_wizard");
  for (const auto& r : group.routes()) {
    names.push_back(r.name);
    paths.push_back(r.methods.front() + " " + r.pattern);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"status", "detect", "validate", "save", "check_environment",
                                             "check_full_environment", "complete", "skip", "reset", "use_bundle_dir",
                                             "use_bundle_file"}));
  EXPECT_EQ(paths[0], "GET /api/setup_wizard/status");
  EXPECT_EQ(paths[5], "GET /api/setup_wizard/check_full_environment");
  EXPECT_EQ(paths[10], "POST /api/setup_wizard/use_bundle_file");
}

TEST_F(Wizard, ValidateWithoutRoot) {
  // A root of blanks counts as empty. Validation goes on after that error, so the bad launcher is
  // reported too, in second place. A failed validation is still a 200 reply, with "ok" false.
  const Got g = s.post("validate", Json{{"comfyui_root", "  "}, {"huishi_launcher", "/no/such/启动器.exe"}});
  ASSERT_EQ(g.status, 200);
  EXPECT_FALSE(g.body["ok"].get<bool>());
  EXPECT_EQ(g.body["errors"], (Json::array({"ComfyUI 路径不能为空", "绘世启动器路径无效: /no/such/启动器.exe"})));
  for (const char* flag : {"comfyui_root_valid", "huishi_launcher_valid", "main_py_exists", "custom_nodes_exists",
                           "workflows_dir_exists", "models_dir_exists", "auto_corrected"})
    EXPECT_FALSE(g.body[flag].get<bool>()) << flag;
  EXPECT_EQ(g.body["auto_correction_message"], "");
  // A body of JSON null counts as {}.
  EXPECT_EQ(s.post("validate", std::string("null")).body["errors"], Json::array({"ComfyUI 路径不能为空"}));
  // A path that does not exist gives this one error, with no further complaint about main.py.
  const std::string gone = path_str(s.tmp.path / "gone");
  EXPECT_EQ(s.post("validate", Json{{"comfyui_root", gone}}).body["errors"], Json::array({"路径不存在: " + gone}));
}

TEST_F(Wizard, ValidateCorrectsANestedRootAndFindsTheLauncher) {
  const sfs::path outer = nested();
  Got g = s.post("validate", Json{{"comfyui_root", path_str(outer)}, {"huishi_launcher", ""}});
  EXPECT_TRUE(g.body["ok"].get<bool>());
  EXPECT_EQ(g.body["comfyui_root"], path_str(outer / "ComfyUI"));
  EXPECT_TRUE(g.body["auto_corrected"].get<bool>());
  EXPECT_EQ(g.body["auto_correction_message"], "✅ 已自动定位到ComfyUI根目录（检测到路径嵌套）");
  EXPECT_TRUE(g.body["main_py_exists"].get<bool>());
  EXPECT_TRUE(g.body["comfyui_root_valid"].get<bool>());
  // The nested tree holds nothing but main.py, and validation still succeeds: a missing
  // custom_nodes folder is reported in its flag and is no error.
  EXPECT_FALSE(g.body["custom_nodes_exists"].get<bool>());
  EXPECT_EQ(g.body["huishi_launcher"], "");

  touch(outer / "ComfyUI" / kLauncher);
  // Created before the request whose log lines it has to catch.
  LogCapture cap;
  g = s.post("validate", Json{{"comfyui_root", path_str(outer)}, {"huishi_launcher", ""}});
  EXPECT_TRUE(g.body["ok"].get<bool>());
  EXPECT_EQ(g.body["huishi_launcher"], path_str(outer / "ComfyUI" / kLauncher));
  EXPECT_TRUE(g.body["huishi_launcher_valid"].get<bool>());
  // Two corrections in one request are joined into one message, the root first and the launcher
  // second.
  EXPECT_EQ(g.body["auto_correction_message"], "✅ 已自动定位到ComfyUI根目录（检测到路径嵌套）；已自动找到绘世启动器");
  EXPECT_TRUE(cap.has("[setup_wizard] 自动修正ComfyUI路径：" + path_str(outer) + " → " + path_str(outer / "ComfyUI")));
  EXPECT_TRUE(cap.has("[setup_wizard] 自动找到绘世启动器：" + path_str(outer / "ComfyUI" / kLauncher)));
  // Validation stores nothing.
  EXPECT_FALSE(sfs::exists(s.settings().get_settings_file_path()));
}

// The folder exists but has no main.py in it or in its subfolder. comfyui_root_valid is therefore
// true while main_py_exists and "ok" are false, unlike a path that does not exist at all.
TEST_F(Wizard, ValidateAFolderWithoutComfyUI) {
  const sfs::path empty = s.tmp.path / "empty";
  sfs::create_directories(empty / "sub");
  const Got g = s.post("validate", Json{{"comfyui_root", path_str(empty)}});
  EXPECT_FALSE(g.body["ok"].get<bool>());
  EXPECT_TRUE(g.body["comfyui_root_valid"].get<bool>());
  EXPECT_FALSE(g.body["main_py_exists"].get<bool>());
  EXPECT_EQ(g.body["errors"], Json::array({"main.py 不存在，路径可能不是 ComfyUI 根目录（已自动查找2层子目录未找到）"}));
  EXPECT_FALSE(g.body["auto_corrected"].get<bool>());
}

// Both files exist, so the refusal of start.bat comes from its ending alone. START.EXE shows that
// the ending is compared without regard to case.
TEST_F(Wizard, LauncherMustBeAnExe) {
  const sfs::path root = s.tmp.path / "ComfyUI";
  // Built without the optional rows; the required ones are enough to set the four folder flags
  // checked at the end.
  make_comfyui_tree(root, false);
  touch(s.tmp.path / "start.bat");
  touch(s.tmp.path / "START.EXE");
  Got g = s.post("validate", Json{{"comfyui_root", path_str(root)}, {"huishi_launcher", path_str(s.tmp.path / "start.bat")}});
  EXPECT_FALSE(g.body["huishi_launcher_valid"].get<bool>());
  EXPECT_EQ(g.body["errors"], Json::array({"绘世启动器路径无效: " + path_str(s.tmp.path / "start.bat")}));
  g = s.post("validate", Json{{"comfyui_root", path_str(root)}, {"huishi_launcher", path_str(s.tmp.path / "START.EXE")}});
  EXPECT_TRUE(g.body["ok"].get<bool>());
  EXPECT_TRUE(g.body["huishi_launcher_valid"].get<bool>());
  for (const char* flag : {"main_py_exists", "custom_nodes_exists", "workflows_dir_exists", "models_dir_exists"})
    EXPECT_TRUE(g.body[flag].get<bool>()) << flag;
}

TEST_F(Wizard, SaveStoresThePaths) {
  EXPECT_EQ(s.post("save", Json{{"comfyui_root", ""}}).status, 400);
  EXPECT_EQ(s.post("save", Json{{"comfyui_root", ""}}).body, sorted(Json{{"ok", false}, {"message", "ComfyUI 路径不能为空"}}));
  const sfs::path empty = s.tmp.path / "empty";
  sfs::create_directories(empty);
  Got g = s.post("save", Json{{"comfyui_root", path_str(empty)}});
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.body["message"], "ComfyUI 路径无效（main.py 不存在，已自动查找2层子目录未找到）: " + path_str(empty));
  // Neither of the refused saves may have created the settings file.
  EXPECT_FALSE(sfs::exists(s.settings().get_settings_file_path()));

  // A root that holds main.py: the empty launcher is stored as it is, with no search.
  const sfs::path root = s.tmp.path / "ComfyUI";
  touch(root / "main.py");
  touch(root / kLauncher);
  g = s.post("save", Json{{"comfyui_root", path_str(root)}, {"huishi_launcher", ""}});
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, sorted(Json{{"ok", true}, {"message", "配置已保存"},
                          {"settings_file", path_str(s.settings().get_settings_file_path())}}));
  // Read from the disk and not through the settings object, which shows that the values were
  // really written.
  const Json stored = read_json_file(s.settings().get_settings_file_path());
  EXPECT_EQ(stored["comfyui_root"], path_str(root));
  EXPECT_EQ(stored["huishi_launcher"], "");

  // A nested root: the corrected root is stored and the launcher searched below it.
  const sfs::path outer = nested();
  touch(outer / "ComfyUI" / "tools" / kLauncher);
  LogCapture cap;
  // The launcher sent here does not exist. The reply is still a success, and the file found in
  // "tools" below the corrected root replaces it.
  g = s.post("save", Json{{"comfyui_root", path_str(outer)}, {"huishi_launcher", "/gone.exe"}});
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(s.settings().get("comfyui_root"), path_str(outer / "ComfyUI"));
  EXPECT_EQ(s.settings().get("huishi_launcher"), path_str(outer / "ComfyUI" / "tools" / kLauncher));
  EXPECT_TRUE(cap.has("[setup_wizard] 保存配置时自动修正路径：" + path_str(outer) + " → " + path_str(outer / "ComfyUI")));
  EXPECT_TRUE(cap.has("[setup_wizard] 保存配置时自动找到启动器：" + path_str(outer / "ComfyUI" / "tools" / kLauncher)));
}

TEST_F(Wizard, BodiesThatAreNotTextRecords) {
  // values of the wrong kind are refused, naming the field
  EXPECT_EQ(s.post("validate", Json{{"comfyui_root", 5}}).status, 400);
  // The reply has to name the key whose value was of the wrong kind.
  EXPECT_EQ(s.post("validate", Json{{"comfyui_root", 5}}).body["field"], "comfyui_root");
  EXPECT_EQ(s.post("save", Json{{"comfyui_root", nullptr}}).status, 400);
  EXPECT_EQ(s.post("save", Json{{"comfyui_root", "/x"}, {"huishi_launcher", Json::array()}}).status, 400);
  // 100 * 1024 is 102400 characters, a text of the right kind that is refused for its length.
  EXPECT_EQ(s.post("validate", Json{{"comfyui_root", std::string(100 * 1024, 'x')}}).status, 400);
  EXPECT_FALSE(s.post("save", Json{{"comfyui_root", 5}}).body["ok"].get<bool>());
  EXPECT_EQ(s.post("validate", std::string("{not json")).status, 400);
  // Valid JSON, but an array where the route needs an object.
  EXPECT_EQ(s.post("use_bundle_dir", std::string("[1]")).status, 400);
  // Routes without a body take any.
  EXPECT_EQ(s.post("detect", std::string("{not json")).status, 200);
}

TEST_F(Wizard, StatusLeavesSecretsOut) {
  // The password entry and the host are stored together: the first must not show up in the status,
  // the second must.
  s.settings().update(Json{{"cloud_password_enc", "c2EkusO3NMOlwQUd"}, {"cloud_host", "gpu.example"}});
  const webtest::RawReply raw = s.web.get_t("/api/setup_wizard/status");
  ASSERT_EQ(raw.status, 200);
  // The raw text is searched before it is parsed, so neither the value nor its key can slip
  // through at some other level of the reply.
  EXPECT_EQ(raw.body.find("c2EkusO3NMOlwQUd"), std::string::npos);
  EXPECT_EQ(raw.body.find("cloud_password_enc"), std::string::npos);
  const Json g = Json::parse(raw.body);
  EXPECT_TRUE(g["ok"].get<bool>());
  EXPECT_EQ(g["settings"]["cloud_host"], "gpu.example");
  EXPECT_TRUE(g["settings_file_exists"].get<bool>());
  // the file by its name: no path of this machine in a reply
  EXPECT_EQ(g["settings_file"], "settings.json");
  EXPECT_EQ(raw.body.find(s.settings().get_settings_file_path().parent_path().string()), std::string::npos);
  // The note appears only when a damaged settings file was met, as in the next test.
  EXPECT_FALSE(g.contains("recovery_note"));
  EXPECT_FALSE(g["first_run_completed"].get<bool>());
}

// A damaged settings file: the status the wizard's first page reads says so.
TEST_F(Wizard, ADamagedSettingsFileIsToldOnTheFirstPage) {
  // The cached settings are dropped before and after the file is overwritten, so that the status
  // request has to read the damaged text and not a copy in memory. The text lacks its closing
  // brace and cannot be parsed.
  s.settings().invalidate_cache();
  testing_support::spit(s.settings().get_settings_file_path(), "{\"comfyui_port\": 81");
  s.settings().invalidate_cache();
  const Json g = Json::parse(s.web.get_t("/api/setup_wizard/status").body);
  // The default "" turns a missing note into a failed comparison with the reply printed, not an
  // exception.
  const std::string note = g.value("recovery_note", "");
  EXPECT_NE(note.find("settings.json 已损坏"), std::string::npos) << g.dump();
  // Once the status has been read, the damaged file is no longer at its old path.
  EXPECT_FALSE(sfs::exists(s.settings().get_settings_file_path()));
}

TEST_F(Wizard, ResetSkipAndComplete) {
  // Nothing has been stored by the test yet: a reset without a settings file still reports
  // success.
  Got g = s.post("reset");
  EXPECT_EQ(g.body, sorted(Json{{"ok", true}, {"message", "配置已重置，下次启动将重新进行首次配置"}}));
  g = s.get("status");
  EXPECT_FALSE(g.body["settings_file_exists"].get<bool>());
  EXPECT_FALSE(g.body["first_run_completed"].get<bool>());

  g = s.post("skip");
  EXPECT_EQ(g.body, sorted(Json{{"ok", true}, {"message", "已跳过配置，后续可在主界面重新配置"}}));
  g = s.get("status");
  // Skipping marks the first run as completed while the root stays null, so a completed first run
  // does not mean that a path is set.
  EXPECT_TRUE(g.body["first_run_completed"].get<bool>());
  EXPECT_TRUE(g.body["settings"]["comfyui_root"].is_null());

  s.post("reset");
  EXPECT_FALSE(s.get("status").body["first_run_completed"].get<bool>());
  g = s.post("complete");
  EXPECT_EQ(g.body, sorted(Json{{"ok", true}, {"message", "首次配置已完成"}}));
  // Taken from the file itself, so the flag would also be there after a restart.
  EXPECT_TRUE(read_json_file(s.settings().get_settings_file_path())["first_run_completed"].get<bool>());
}

TEST_F(Wizard, PagesGoToTheWizardUntilComplete) {
  const std::string token = "?token=" + webtest::kToken;
  webtest::RawReply r = s.web.get("/" + token);
  EXPECT_EQ(r.status, 302);
  // The redirect carries the token along; without it the next request would arrive without access.
  EXPECT_EQ(r.header("location"), "/setup_wizard?token=" + webtest::kToken);
  // The wizard page and its API are served before completion. Redirecting them as well would lock
  // the user out of the setup.
  EXPECT_EQ(s.web.get("/setup_wizard" + token).status, 200);
  EXPECT_EQ(s.web.get("/api/setup_wizard/status" + token).status, 200);
  EXPECT_EQ(s.web.get("/api/setup_wizard/status").status, 403);
  s.post("complete");
  r = s.web.get("/" + token);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>index</title>"), std::string::npos);
  // The redirect returns within the same running server, so the flag is not settled once at the
  // start.
  s.post("reset");
  EXPECT_EQ(s.web.get("/" + token).status, 302);
}

// The launcher is optional: it is listed under "missing" but leaves all_ok true. Removing the
// models folder is what turns all_ok false, and its line comes before the launcher's.
TEST_F(Wizard, CheckEnvironmentOfTheSavedPaths) {
  const sfs::path root = s.tmp.path / "ComfyUI";
  make_comfyui_tree(root, false);
  s.settings().update(Json{{"comfyui_root", path_str(root)}});
  Got g = s.get("check_environment");
  EXPECT_TRUE(g.body["ok"].get<bool>());
  EXPECT_TRUE(g.body["all_ok"].get<bool>());
  EXPECT_EQ(g.body["environment"]["missing"], Json::array({"huishi_launcher 未配置（可选）"}));
  sfs::remove_all(root / "models");
  g = s.get("check_environment");
  EXPECT_FALSE(g.body["all_ok"].get<bool>());
  EXPECT_EQ(g.body["environment"]["missing"], Json::array({"models 目录不存在", "huishi_launcher 未配置（可选）"}));

  // The full check reads the saved root.
  g = s.get("check_full_environment");
  EXPECT_EQ(g.status, 200);
  // The outer "ok" says that the check ran; the verdict on the installation is the "ok" inside
  // "result", false here.
  EXPECT_TRUE(g.body["ok"].get<bool>());
  EXPECT_EQ(g.body["result"]["comfyui_root"], path_str(root));
  EXPECT_FALSE(g.body["result"]["ok"].get<bool>());
  EXPECT_EQ(g.body["result"]["summary"]["missing_critical_count"], 7);
}

// Finding no root is not a failure: "ok" stays true, the root is null, and the launcher known from
// the settings is still returned. The empty body is accepted.
TEST_F(Wizard, DetectReportsWhatItFound) {
  touch(s.tmp.path / "tools" / kLauncher);
  s.settings().update(Json{{"huishi_launcher", path_str(s.tmp.path / "tools" / kLauncher)}});
  Got g = s.post("detect", std::string());
  EXPECT_EQ(g.body, sorted(Json{{"ok", true}, {"comfyui_root", nullptr},
                          {"huishi_launcher", path_str(s.tmp.path / "tools" / kLauncher)},
                          {"message", "未检测到 ComfyUI，请手动指定路径"}}));
}

TEST(WizardDetect, FindsARootAmongTheCandidates) {
  TempFolder places;
  touch(places.path / "a" / "ComfyUI" / "main.py");
  CandidateTables t;
  // The first candidate does not exist and has to be passed over; the second holds main.py one
  // level down, so the reply names its "ComfyUI" subfolder.
  t.comfyui = {path_str(places.path / "missing"), path_str(places.path / "a")};
  WizardServer s(std::nullopt, t);
  touch(s.tmp.path / kLauncher);
  // The launcher lies outside the detected root and is known through this saved setting.
  s.settings().update(Json{{"huishi_launcher", path_str(s.tmp.path / kLauncher)}});
  const Got g = s.post("detect");
  EXPECT_EQ(g.body["comfyui_root"], path_str(places.path / "a" / "ComfyUI"));
  EXPECT_EQ(g.body["message"], "已检测到 ComfyUI: " + path_str(places.path / "a" / "ComfyUI") +
                                   "，绘世启动器: " + path_str(s.tmp.path / kLauncher));
}

// An engine answers on the configured port from a folder of its own: that folder is detected.
TEST(WizardDetect, TakesTheFolderOfTheEngineThatAnswers) {
  TempFolder places;
  const sfs::path engine = places.path / "engine";
  touch(engine / "main.py");
  // No candidate tables are given, so the folder can come only from the callback. Both lambdas
  // refer to engine, which is declared before the server and therefore outlives it.
  WizardServer s(std::nullopt, {}, [&](SetupWizardOptions& o) {
    o.running_engine_folder = [&] { return std::optional<std::string>(path_str(engine)); };
  });
  const Got g = s.post("detect");
  EXPECT_EQ(g.body["comfyui_root"], path_str(engine));
  EXPECT_EQ(g.body["message"], "已检测到 ComfyUI: " + path_str(engine));
}

// Writes that fail are reported as failures. Permissions do not bind root, so for root the
// settings folder is a plain file instead of a read-only folder.
TEST(WizardFailures, WritesThatFailAreReported) {
  TempFolder place;
  sfs::path folder = place.path / "settings";
  if (::geteuid() == 0) {
    // With a plain file in the place of the folder, no path below it can be created, whatever
    // rights the user has.
    touch(folder);
  } else {
    sfs::create_directories(folder);
    // Reading and entering stay allowed, but without the write bit no file can be created inside.
    sfs::permissions(folder, sfs::perms::owner_read | sfs::perms::owner_exec);
  }
  WizardServer s(folder / "settings.json");
  const sfs::path root = s.tmp.path / "ComfyUI";
  // The root is a good one, so the save gets past its path checks and fails at the writing: 500,
  // not the 400 of a refused path.
  touch(root / "main.py");
  Got g = s.post("save", Json{{"comfyui_root", path_str(root)}});
  EXPECT_EQ(g.status, 500);
  EXPECT_FALSE(g.body["ok"].get<bool>());
  // Only the fixed beginning is compared; the rest of the message is left open.
  EXPECT_EQ(g.body["message"].get<std::string>().rfind("配置保存失败: ", 0), 0u) << g.body.dump();
  for (const char* route : {"complete", "skip"}) {
    g = s.post(route);
    EXPECT_EQ(g.status, 500) << route;
    EXPECT_FALSE(g.body["ok"].get<bool>()) << route;
    EXPECT_EQ(g.body["message"].get<std::string>().rfind("首次配置状态保存失败: ", 0), 0u) << g.body.dump();
  }
  // Gives the owner full rights back before the temporary folder goes out of scope. The add option
  // leaves the other permission bits as they are.
  sfs::permissions(folder, sfs::perms::owner_all, sfs::perm_options::add);
}

TEST(WizardFailures, ResetThatCannotDelete) {
  TempFolder place;
  // A settings path that cannot be deleted, for root too: a folder that is not empty.
  const sfs::path file = place.path / "settings.json";
  // touch() creates the parent folders, so "settings.json" itself becomes a folder with one file
  // in it.
  touch(file / "inside");
  WizardServer s(file);
  const Got g = s.post("reset");
  EXPECT_EQ(g.status, 500);
  EXPECT_FALSE(g.body["ok"].get<bool>());
  EXPECT_EQ(g.body["message"].get<std::string>().rfind("配置重置失败: ", 0), 0u) << g.body.dump();
}

TEST_F(Wizard, UseBundleDir) {
  const sfs::path bundle = s.tmp.path / "整合包";
  touch(bundle / "pack" / "ComfyUI" / "main.py");
  touch(bundle / "pack" / kLauncher);
  // A second launcher, too deep for the search. It stays in place when the one in "pack" is
  // removed, so the later null shows the depth limit and not an empty tree.
  touch(bundle / "pack" / "ComfyUI" / "deeper" / kLauncher);
  // The blank before the path and the line break after it have to be trimmed, or the folder would
  // not be found.
  Got g = s.post("use_bundle_dir", Json{{"bundle_dir", " " + path_str(bundle) + "\n"}});
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, sorted(Json{{"ok", true}, {"comfyui_root", path_str(bundle / "pack" / "ComfyUI")},
                          {"huishi_launcher", path_str(bundle / "pack" / kLauncher)},
                          {"message", "整合包目录验证成功"}}));
  // The launcher is looked for in the bundle folder and its direct subfolders only.
  sfs::remove(bundle / "pack" / kLauncher);
  g = s.post("use_bundle_dir", Json{{"bundle_dir", path_str(bundle)}});
  // No launcher is needed for success: the key is still in the reply, with null as its value.
  EXPECT_TRUE(g.body["huishi_launcher"].is_null());

  const sfs::path only_launcher = s.tmp.path / "only";
  touch(only_launcher / kLauncher);
  struct Case {
    Json body;
    std::string message;
  };
  // The cases go from no path, over a path that does not exist, to a folder that holds a launcher
  // but no main.py. A launcher alone does not make a bundle.
  const Case cases[] = {
      {Json::object(), "请填写整合包解压目录"},
      {Json{{"bundle_dir", path_str(s.tmp.path / "gone")}}, "目录不存在: " + path_str(s.tmp.path / "gone")},
      {Json{{"bundle_dir", path_str(only_launcher)}},
       "在目录中未找到 ComfyUI（缺少 main.py）: " + path_str(only_launcher)},
  };
  for (const Case& c : cases) {
    g = s.post("use_bundle_dir", c.body);
    EXPECT_EQ(g.status, 400) << c.message;
    // The whole body is compared, so a refusal may carry no root or launcher keys.
    EXPECT_EQ(g.body, sorted(Json{{"ok", false}, {"message", c.message}}));
  }
}

}  // namespace
}  // namespace orvane::setup
