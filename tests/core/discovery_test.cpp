/*
 * Runs root and launcher detection against a folder tree built in a temporary directory, with real
 * settings written to a file in that tree. A typical test creates files, stores settings, fills
 * candidate tables, asks Discovery, and then compares the answer with the captured log text and
 * the stored values. The tests share a fixture whose Settings object is handed to each Discovery,
 * so a value set between two calls is seen by a Discovery that already exists. Together they fix
 * the order of search: stored root, running engine, fixed places, scanned roots. They also
 * separate a root returned as found, which is not stored, from a corrected one, which is stored
 * and logged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>

#include "core/comfyui_discovery.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "log_capture.h"
#include "test_util.h"
#include "core/settings.h"

using namespace orvane;
namespace sfs = std::filesystem;

namespace {

// Members are destroyed in reverse order, so the settings and the log capture go before the
// temporary folder they were used with. Setting up creates the app folder but no settings file;
// that file first appears when a test stores something, and one test relies on its absence.
class DiscoveryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path;
    app = root / "app";
    sfs::create_directories(app);
    settings_file = app / "settings.json";
    s = std::make_unique<Settings>(settings_file);
  }
  // A file (and its folders) under the tree; returns its path as text.
  std::string touch(const std::string& rel) {
    sfs::path p = root / rel;
    sfs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return path_str(p);
  }
  std::string mkdir(const std::string& rel) {
    sfs::create_directories(root / rel);
    return path_str(root / rel);
  }
  std::string at(const std::string& rel) { return path_str(root / rel); }
  std::string printed() { return capture.text(); }
  // The tables are taken by value and moved in, so a test may go on changing its own copy, while
  // the settings stay shared through the pointer. Without an argument the tables are empty and
  // only the stored values can lead to a result.
  Discovery discovery(CandidateTables t = {}) {
    return Discovery(*s, std::move(t));
  }

  testing_support::TempFolder tmp{"discovery_test"};
  testing_support::LogCapture capture;
  sfs::path root, app, settings_file;
  std::unique_ptr<Settings> s;
};

TEST_F(DiscoveryTree, StoredRootHoldingMainPyIsReturnedAsIs) {
  touch("C1/main.py");
  s->set("comfyui_root", at("C1"));
  // The store above has written the file, so it has a time to read. An equal time after detection
  // shows that a valid root is not written back.
  const auto before = sfs::last_write_time(settings_file);
  CandidateTables t;
  t.comfyui = {at("never")};
  EXPECT_EQ(discovery(t).detect_comfyui_root(), at("C1"));
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(sfs::last_write_time(settings_file), before);
}

TEST_F(DiscoveryTree, RootOneOrTwoLevelsBelowIsCorrectedAndReturned) {
  struct Case { const char* main_py; const char* want; } cases[] = {
      {"pkg/ComfyUI/main.py", "pkg/ComfyUI"},
      {"pkg/portable/main.py", "pkg/portable"},
      {"pkg/portable/ComfyUI/main.py", "pkg/portable/ComfyUI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main_py);
    // Without this, pkg/ComfyUI/main.py from the first case would still lie one level below pkg in
    // the second, and the search could settle on it instead of pkg/portable.
    sfs::remove_all(root / "pkg");
    touch(c.main_py);
    s->set("comfyui_root", at("pkg"));
    // Drops whatever was logged before detection, since the text is compared whole and its line
    // breaks are counted below.
    capture.clear();
    auto d = discovery();
    EXPECT_EQ(d.detect_comfyui_root(), at(c.want));
    EXPECT_EQ(printed(), "[settings_manager] 自动修正ComfyUI路径：" + at("pkg") + " → " + at(c.want) + "\n");
    EXPECT_EQ(s->get("comfyui_root"), at(c.want));
    // Reading the file itself shows that the correction reached the disk and not just the object
    // in memory.
    EXPECT_EQ(read_json_file(settings_file)["comfyui_root"], at(c.want));
    // The second call finds the corrected root valid at once.
    EXPECT_EQ(d.detect_comfyui_root(), at(c.want));
    const std::string text = printed();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  }
}

TEST_F(DiscoveryTree, RootThreeLevelsDownOrAFileIsNotARoot) {
  // Counting from pkg, a is one level down, b two and ComfyUI three, which is one more than the
  // search covers.
  touch("pkg/a/b/ComfyUI/main.py");
  auto d = discovery();
  EXPECT_FALSE(d.is_valid_comfyui_root(at("pkg")));
  EXPECT_FALSE(d.is_valid_comfyui_root(touch("afile")));
  EXPECT_FALSE(d.is_valid_comfyui_root(at("missing")));
  EXPECT_FALSE(d.is_valid_comfyui_root(""));
  EXPECT_FALSE(d.is_valid_comfyui_root(nullptr));
  touch("upper/MAIN.PY");  // names compare as the file system does
  EXPECT_FALSE(d.is_valid_comfyui_root(at("upper")));
  // The validity check is a pure question here: it leaves the stored root unset and logs nothing.
  EXPECT_TRUE(s->get("comfyui_root").is_null());
  EXPECT_EQ(printed(), "");
}

TEST_F(DiscoveryTree, CandidatesInTableOrderThenScannedRoots) {
  CandidateTables t;
  t.comfyui = {at("fixed1"), at("fixed2")};
  t.scan_roots = {at("nodrive"), at("drive1"), at("drive2")};
  // One Discovery is kept for the whole test while folders are added around it. Each later answer
  // therefore depends on looking at the disk again, not on a result remembered from the first
  // call.
  auto d = discovery(t);
  EXPECT_EQ(d.detect_comfyui_root(), std::nullopt);

  // Scanned roots: only existing ones, package layout before flat layout.
  mkdir("drive1");
  touch("drive2/ComfyUI/main.py");
  EXPECT_EQ(d.enumerate_all_drive_roots(), (std::vector<std::string>{at("drive1"), at("drive2")}));
  // The two paths are built for each existing scan root without testing them: drive1 is empty, yet
  // both of its paths are listed. Whether a path holds a root is decided later, during detection.
  EXPECT_EQ(d.get_all_drive_comfyui_candidates(),
            (std::vector<std::string>{at("drive1/ComfyUI/ComfyUI"), at("drive1/ComfyUI"),
                                      at("drive2/ComfyUI/ComfyUI"), at("drive2/ComfyUI")}));
  // Neither path of drive1 exists, nor does drive2/ComfyUI/ComfyUI, so the fourth candidate is the
  // first that holds main.py.
  EXPECT_EQ(d.detect_comfyui_root(), at("drive2/ComfyUI"));

  // A fixed place wins over the scan, the first one in table order.
  touch("fixed2/main.py");
  EXPECT_EQ(d.detect_comfyui_root(), at("fixed2"));
  touch("fixed1/main.py");
  EXPECT_EQ(d.detect_comfyui_root(), at("fixed1"));
  // Detection itself stores nothing it found.
  EXPECT_FALSE(sfs::exists(settings_file));
}

TEST_F(DiscoveryTree, FixedPlaceWithRootBelowIsCorrected) {
  touch("fixed/ComfyUI_windows_portable/ComfyUI/main.py");
  CandidateTables t;
  t.comfyui = {at("fixed")};
  const std::string want = at("fixed/ComfyUI_windows_portable/ComfyUI");
  EXPECT_EQ(discovery(t).detect_comfyui_root(), want);
  // No root was stored before, yet the corrected path is now. A fixed place that holds main.py
  // itself is returned without being stored.
  EXPECT_EQ(s->get("comfyui_root"), want);
  EXPECT_NE(printed().find("自动修正ComfyUI路径"), std::string::npos);
}

TEST_F(DiscoveryTree, InvalidStoredRootFallsBackToCandidates) {
  s->set("comfyui_root", at("gone"));
  touch("fixed/main.py");
  CandidateTables t;
  t.comfyui = {at("fixed")};
  EXPECT_EQ(discovery(t).detect_comfyui_root(), at("fixed"));
  // The fallback does not replace the stored value, because the fixed place held main.py directly
  // and needed no correction.
  EXPECT_EQ(s->get("comfyui_root"), at("gone"));
}

TEST_F(DiscoveryTree, LauncherIsFoundOnlyWhenStoredOnThisPlatform) {
  auto d = discovery();
  // The ending is compared without regard to case, so .EXE passes. A .bat file fails although it
  // exists, and an .exe path fails when there is no such file.
  EXPECT_TRUE(d.is_valid_huishi_launcher(touch("L/Launcher.EXE")));
  EXPECT_FALSE(d.is_valid_huishi_launcher(touch("L/start.bat")));
  EXPECT_FALSE(d.is_valid_huishi_launcher(at("L/none.exe")));
  EXPECT_FALSE(d.is_valid_huishi_launcher(""));

  // Even with the launcher beside the stored root and in a candidate folder, nothing is
  // found on this platform's tables unless a launcher is stored.
  touch("pkg/ComfyUI/main.py");
  // This puts the launcher in pkg, the parent of the stored root pkg/ComfyUI.
  touch(std::string("pkg/") + HUISHI_LAUNCHER_NAME);
  s->set("comfyui_root", at("pkg/ComfyUI"));
  auto tables = platform_candidates(app, root / "home");
  EXPECT_TRUE(tables.huishi.empty());
  EXPECT_TRUE(tables.launcher_names.empty());
  auto pd = discovery(tables);
  EXPECT_TRUE(pd.get_all_drive_huishi_candidates().empty());
  EXPECT_EQ(pd.detect_huishi_launcher(), std::nullopt);

  s->set("huishi_launcher", at("L/Launcher.EXE"));
  EXPECT_EQ(pd.detect_huishi_launcher(), at("L/Launcher.EXE"));

  // A table with the launcher name finds it beside the root.
  s->set("huishi_launcher", nullptr);
  CandidateTables win;
  // Only a file name is given and no folder. The path found comes from joining that name to the
  // parent of the stored root, which was set earlier in this test and is still in force.
  win.launcher_names = {HUISHI_LAUNCHER_NAME};
  EXPECT_EQ(discovery(win).detect_huishi_launcher(),
            at(std::string("pkg/") + HUISHI_LAUNCHER_NAME));
}

TEST_F(DiscoveryTree, PlatformTablesNameTheHomeDesktopAndProgramFolders) {
  const sfs::path home = root / "home";
  auto t = platform_candidates(app, home);
  // The comparison covers order as well as content, because detection takes the first match. The
  // last two places come from the app folder: its parent, which is the tree's root here, and the
  // app folder itself.
  const std::vector<std::string> want = {
      path_str(home / "ComfyUI" / "ComfyUI"), path_str(home / "ComfyUI"),
      path_str(home / "Desktop" / "ComfyUI"), path_str(root / "ComfyUI"),
      path_str(app / "ComfyUI")};
  EXPECT_EQ(t.comfyui, want);
  EXPECT_NE(std::find(t.scan_roots.begin(), t.scan_roots.end(), "/opt"), t.scan_roots.end());

  touch("home/Desktop/ComfyUI/main.py");
  // The two places ahead of it in the table do not exist, so the third one is taken.
  EXPECT_EQ(discovery(t).detect_comfyui_root(), path_str(home / "Desktop" / "ComfyUI"));
}

// Where ComfyUI lies on Linux, with a home of the test's: a "ComfyUI" in a folder of the home
// is taken when it holds main.py and comfy/, and so is the folder of the stored launcher.
TEST_F(DiscoveryTree, LinuxPlacesTakeAComfyUIFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // under the case's folder; a trailing "/" makes a folder
    std::string launcher;            // stored "huishi_launcher", under the case's folder
    std::string want;                // under the case's folder; empty: nothing found
  } cases[] = {
      {"a clone in a folder of the home", {"home/src/ComfyUI/main.py", "home/src/ComfyUI/comfy/"}, "",
       "home/src/ComfyUI"},
      {"without comfy/ it is not taken", {"home/src/ComfyUI/main.py"}, "", ""},
      {"a hidden folder is not looked in", {"home/.cache/ComfyUI/main.py", "home/.cache/ComfyUI/comfy/"}, "", ""},
      {"the first folder by name",
       {"home/work/ComfyUI/main.py", "home/work/ComfyUI/comfy/", "home/apps/ComfyUI/main.py", "home/apps/ComfyUI/comfy/"},
       "", "home/apps/ComfyUI"},
      {"beside the stored launcher", {"tools/ComfyUI/main.py", "tools/ComfyUI/comfy/", "tools/run.sh"}, "tools/run.sh",
       "tools/ComfyUI"},
      {"the launcher's own folder", {"engine/main.py", "engine/comfy/", "engine/start.sh"}, "engine/start.sh", "engine"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a folder of its own, such as case0/ and case1/, so files left by an earlier
    // case lie outside the home and launcher folder searched now.
    const std::string base = "case" + std::to_string(n++) + "/";
    // The home is made even for the cases that put nothing in it and rely on the launcher alone.
    mkdir(base + "home");
    for (const auto& f : c.files) {
      if (f.back() == '/') mkdir(base + f);
      else touch(base + f);
    }
    // An empty launcher is stored as null, which clears the one left by the case before.
    s->set("huishi_launcher", c.launcher.empty() ? Json() : Json(at(base + c.launcher)));
    auto d = discovery(platform_candidates(app, root / (base + "home")));
    EXPECT_EQ(d.detect_comfyui_root(), c.want.empty() ? std::nullopt : std::optional<std::string>(at(base + c.want)));
  }
}

// The folder of the engine that answers on the configured port is taken after a valid stored
// root; one that holds no main.py, or an engine that cannot be asked, is passed over.
TEST_F(DiscoveryTree, TheFolderOfTheRunningEngineIsTaken) {
  touch("running/main.py");
  touch("fixed/main.py");
  CandidateTables t;
  t.comfyui = {at("fixed")};
  std::function<std::optional<std::string>()> engine = [&] { return std::optional<std::string>(at("running")); };
  // The callback goes through the variable by reference, so assigning a new function to engine
  // changes what this same Discovery is told on its next call.
  auto d = Discovery(*s, t, [&] { return engine(); });
  EXPECT_EQ(d.detect_comfyui_root(), at("running"));
  engine = [&] { return std::optional<std::string>(at("fixed/none")); };
  EXPECT_EQ(d.detect_comfyui_root(), at("fixed"));
  // The exception has to be caught inside detection; if it escaped, the fixed place would not be
  // returned and the test would fail.
  engine = []() -> std::optional<std::string> { throw std::runtime_error("no engine"); };
  EXPECT_EQ(d.detect_comfyui_root(), at("fixed"));
  // The engine answers with a usable folder again, so the next result shows the stored root
  // winning over it, not merely filling a gap.
  engine = [&] { return std::optional<std::string>(at("running")); };
  touch("stored/main.py");
  s->set("comfyui_root", at("stored"));
  EXPECT_EQ(d.detect_comfyui_root(), at("stored"));
}

TEST_F(DiscoveryTree, EnvironmentRecord) {
  auto d = discovery();
  Json rec = d.check_comfyui_environment();
  const std::vector<std::string> keys = {"comfyui_root",        "comfyui_root_valid",
                                         "huishi_launcher",     "huishi_launcher_valid",
                                         "main_py_exists",      "custom_nodes_exists",
                                         "workflows_dir_exists", "models_dir_exists", "missing"};
  std::vector<std::string> got;
  // Keys are gathered in iteration order and compared as a list. They are not in alphabetical
  // order, so the record must keep the order in which its entries were added.
  for (auto it = rec.begin(); it != rec.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  // With no root configured, only the root itself is reported. The flags for main.py and the
  // folders are false too, but they add no entries of their own.
  EXPECT_EQ(rec["missing"], Json::array({"comfyui_root 未配置", "huishi_launcher 未配置（可选）"}));
  for (const char* flag : {"comfyui_root_valid", "huishi_launcher_valid", "main_py_exists",
                           "custom_nodes_exists", "workflows_dir_exists", "models_dir_exists"})
    EXPECT_EQ(rec[flag], false) << flag;

  s->update(Json{{"comfyui_root", at("nope")}, {"huishi_launcher", at("x.exe")}});
  rec = d.check_comfyui_environment();
  EXPECT_EQ(rec["missing"], Json::array({"ComfyUI 目录不存在: " + at("nope"),
                                         "绘世启动器不存在: " + at("x.exe") + "（可选）"}));

  // A root without main.py and models; the launcher check tests existence only.
  mkdir("r/custom_nodes");
  mkdir("r/user/default/workflows");
  // The .bat file counts as valid in this record, although is_valid_huishi_launcher refuses that
  // ending. Likewise the root counts as valid by being there, without main.py.
  s->update(Json{{"comfyui_root", at("r")}, {"huishi_launcher", touch("launch.bat")}});
  rec = d.check_comfyui_environment();
  EXPECT_EQ(rec["comfyui_root"], at("r"));
  EXPECT_EQ(rec["comfyui_root_valid"], true);
  EXPECT_EQ(rec["main_py_exists"], false);
  EXPECT_EQ(rec["custom_nodes_exists"], true);
  EXPECT_EQ(rec["workflows_dir_exists"], true);
  EXPECT_EQ(rec["models_dir_exists"], false);
  EXPECT_EQ(rec["huishi_launcher_valid"], true);
  EXPECT_EQ(rec["missing"], Json::array({"main.py 不存在", "models 目录不存在"}));
  // No correction and nothing printed by the check.
  EXPECT_EQ(printed(), "");
}

}  // namespace
