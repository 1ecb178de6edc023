/*
 * Runs Settings against real files in a temporary folder and checks what it returns, what ends up
 * on disk and what it prints. A test usually writes settings.json first, builds a Settings on that
 * path, then reads or changes values. The order matters because loaded values stay in memory: a
 * later edit on disk is seen only after invalidate_cache or reset, or by a new Settings. The last
 * test needs no file and checks without_secrets on a Json value alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "log_capture.h"
#include "test_util.h"
#include "core/settings.h"

using namespace orvane;
namespace sfs = std::filesystem;

namespace {

using testing_support::slurp;
using testing_support::spit;

// Keys come out in the object's own iteration order, so comparing with kDefaultKeys checks the
// order as well as the presence of each key.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Kept in the order Settings lists them, which is not alphabetical; a Json type that sorted its
// keys would fail the comparisons.
const std::vector<std::string> kDefaultKeys = {"comfyui_root", "huishi_launcher", "comfyui_host",
                                               "comfyui_port", "web_host",        "web_port",
                                               "first_run_completed"};

// Googletest builds a new fixture for each test, so the folder and the captured text are never
// shared between tests. Members are destroyed in reverse order, so the capture ends before the
// folder object goes.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path;
    file = dir / "settings.json";
  }
  std::string printed() { return capture.text(); }
  size_t count(const std::string& needle) { return testing_support::count(printed(), needle); }

  testing_support::TempFolder tmp{"settings_test"};
  testing_support::LogCapture capture;
  sfs::path dir, file;
};

TEST_F(SettingsFile, NoFileGivesTheDefaultsAndWritesNothing) {
  Settings s(file);
  Json all = s.get_all();
  EXPECT_EQ(keys_of(all), kDefaultKeys);
  EXPECT_EQ(s.get("comfyui_port"), 8188);
  // engine_mode is no default key, so null here means absent; comfyui_root on the next line is a
  // default key whose value is null.
  EXPECT_TRUE(s.get("engine_mode").is_null());
  EXPECT_TRUE(s.get("comfyui_root").is_null());
  EXPECT_FALSE(s.is_first_run_completed());
  // Reading alone must not create the file; only a change saves it.
  EXPECT_FALSE(sfs::exists(file));
  EXPECT_EQ(printed(), "");
  // A copy: changing it changes nothing.
  all["comfyui_port"] = 1;
  EXPECT_EQ(s.get("comfyui_port"), 8188);
}

TEST_F(SettingsFile, GetFallsBackOnlyForAbsentKeys) {
  spit(file, R"({"comfyui_port": null, "web_port": 9999})");
  Settings s(file);
  struct Case { const char* key; Json def; Json want; } cases[] = {
      {"comfyui_port", nullptr, nullptr},  // present null stays null
      {"comfyui_port", 9000, nullptr},     // present: the caller's default is not used
      {"web_port", 1, 9999},
      {"comfyui_host", "x", "127.0.0.1"},  // default keys are always present
      {"engine_mode", "local", "local"},
      {"engine_mode", nullptr, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(s.get(c.key, c.def), c.want) << c.key;

  // A new Settings is needed because s would go on answering from memory. With the file gone, the
  // built-in 8188 still wins over the caller's 9000.
  std::remove(file.c_str());
  Settings fresh(file);
  EXPECT_EQ(fresh.get("comfyui_port", 9000), 8188);
}

TEST_F(SettingsFile, UnreadableFileIsReportedOnceAndKeptAsideBeforeTheNextSave) {
  struct Case { const char* name; std::string content; } cases[] = {
      {"empty", ""},
      {"syntax", "{\"comfyui_port\": 9000,"},
      {"utf8", "{\"comfyui_root\": \"\xff\xfe\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied for each case, because a file set aside by the case before would be
    // counted too.
    for (const auto& e : sfs::directory_iterator(dir)) sfs::remove(e.path());
    capture.clear();
    spit(file, c.content);
    Settings s(file);
    EXPECT_EQ(s.get("comfyui_port"), 8188);
    EXPECT_EQ(keys_of(s.get_all()), kDefaultKeys);
    EXPECT_FALSE(s.is_first_run_completed());
    // Three calls have read values by now, yet one message is expected: a failed read is
    // remembered, not tried again on each call.
    EXPECT_EQ(count("[settings_manager] 读取 settings.json 失败: "), 1u);

    s.set("engine_mode", "cloud");
    // The damaged file was renamed aside, content intact; the new file holds defaults + change.
    std::vector<sfs::path> aside;
    for (const auto& e : sfs::directory_iterator(dir)) {
      if (e.path() != file) aside.push_back(e.path());
    }
    // ASSERT rather than EXPECT, since aside[0] is used next and would be out of range on an empty
    // list.
    ASSERT_EQ(aside.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(aside[0].filename().string().rfind("settings.json.damaged-", 0), 0u);
    EXPECT_EQ(slurp(aside[0]), c.content);
    Json stored = parse_json(slurp(file));
    EXPECT_EQ(stored["engine_mode"], "cloud");
    EXPECT_EQ(stored["comfyui_port"], 8188);
    // A second save keeps nothing aside again.
    s.set("engine_mode", "local");
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : sfs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 2u);
  }
}

// A file that cannot serve as the settings (unreadable, or no record) is kept aside as it was
// found at the first read, before any save, and the note for the first page says so.
TEST_F(SettingsFile, ADamagedFileIsKeptAsideAtOnceAndNoted) {
  // The first four are valid JSON but not objects, and the last is cut short; both kinds must be
  // treated as damage.
  for (const std::string content : {"[1, 2]", "\"text\"", "12", "null", "{\"comfyui_port\": 9000,"}) {
    SCOPED_TRACE(content);
    for (const auto& e : sfs::directory_iterator(dir)) sfs::remove(e.path());
    spit(file, content);
    Settings s(file);
    EXPECT_EQ(s.get_all(), SETTINGS_DEFAULTS);
    EXPECT_FALSE(sfs::exists(file));
    std::vector<sfs::path> aside;
    for (const auto& e : sfs::directory_iterator(dir)) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), content);
    // A missing note becomes an empty string, so the two searches below fail as ordinary
    // expectations instead of throwing.
    const std::string note = s.damage_note().value_or("");
    EXPECT_NE(note.find("settings.json 已损坏"), std::string::npos) << note;
    EXPECT_NE(note.find(aside[0].filename().string()), std::string::npos) << note;
  }
  // A file that is merely absent is not damage, so no note is given.
  Settings sound(dir / "none.json");
  EXPECT_FALSE(sound.damage_note());
}

TEST_F(SettingsFile, ByteOrderMarkIsRead) {
  spit(file, "\xEF\xBB\xBF{\"comfyui_port\": 9000}");
  Settings s(file);
  EXPECT_EQ(s.get("comfyui_port"), 9000);
  EXPECT_EQ(printed(), "");
  s.set("web_port", 7000);
  EXPECT_EQ(slurp(file).rfind("{\r\n", 0), 0u) << "written without the mark";
}

// Default keys come first in their own order, then the file's unknown keys, then added ones. So
// web_port lands sixth though the file lists it second, and alpha keeps its place after zeta
// although update changes its value.
TEST_F(SettingsFile, LayoutOrderAndUnknownKeysAfterSaves) {
  spit(file, "{\"zeta\": {\"a\": [1, 2], \"b\": {}}, \"web_port\": 9000, \"alpha\": []}");
  Settings s(file);
  s.set("new_key", true);
  s.update(Json{{"alpha", "x"}, {"comfyui_root", "D:\\漫剧\\ComfyUI"}, {"later", nullptr}});
  // The layout is compared byte for byte: CRLF line ends, two-space indent, Chinese text
  // unescaped, an empty object on one line, and no line end after the last brace.
  const std::string want =
      "{\r\n"
      "  \"comfyui_root\": \"D:\\\\漫剧\\\\ComfyUI\",\r\n"
      "  \"huishi_launcher\": null,\r\n"
      "  \"comfyui_host\": \"127.0.0.1\",\r\n"
      "  \"comfyui_port\": 8188,\r\n"
      "  \"web_host\": \"127.0.0.1\",\r\n"
      "  \"web_port\": 9000,\r\n"
      "  \"first_run_completed\": false,\r\n"
      "  \"zeta\": {\r\n"
      "    \"a\": [\r\n"
      "      1,\r\n"
      "      2\r\n"
      "    ],\r\n"
      "    \"b\": {}\r\n"
      "  },\r\n"
      "  \"alpha\": \"x\",\r\n"
      "  \"new_key\": true,\r\n"
      "  \"later\": null\r\n"
      "}";
  EXPECT_EQ(slurp(file), want);
  // Read back by a new process_settings: the same map.
  Settings again(file);
  EXPECT_EQ(again.get_all(), s.get_all());
  EXPECT_EQ(again.get("comfyui_root"), "D:\\漫剧\\ComfyUI");
  EXPECT_EQ(again.get("zeta")["a"], Json::array({1, 2}));
}

TEST_F(SettingsFile, EverySaveRewritesTheWholeFileAndHandEditsAreNotRead) {
  spit(file, "{}");
  Settings s(file);
  EXPECT_EQ(s.get("web_port"), 7860);
  spit(file, "{\"web_port\": 1}");  // edit by hand while running
  EXPECT_EQ(s.get("web_port"), 7860);
  s.update(Json::object());  // an empty update still rewrites the file
  EXPECT_EQ(keys_of(parse_json(slurp(file))), kDefaultKeys);
  EXPECT_EQ(parse_json(slurp(file))["web_port"], 7860);
  // A save writes from memory without consulting the disk, so unreadable text there is simply
  // replaced.
  spit(file, "garbage");
  s.set("web_port", 7860);  // the same value still rewrites
  EXPECT_EQ(parse_json(slurp(file))["web_port"], 7860);
  s.invalidate_cache();
  spit(file, "{\"web_port\": 2}");
  EXPECT_EQ(s.get("web_port"), 2);
}

TEST_F(SettingsFile, FailedSaveKeepsTheChangeInMemoryAndReportsTheError) {
  // A regular file stands where a folder is needed, so the save fails even for root and this test
  // needs no skip.
  spit(dir / "notadir", "x");
  Settings s(dir / "notadir" / "settings.json");
  EXPECT_THROW(s.set("engine_mode", "cloud"), OSError);
  EXPECT_EQ(count("[settings_manager] 保存 settings.json 失败: "), 1u);
  // The change is made in memory before the save and is not rolled back when the save throws.
  EXPECT_EQ(s.get("engine_mode"), "cloud");
  EXPECT_THROW(s.mark_first_run_completed(), OSError);
  EXPECT_TRUE(s.is_first_run_completed());
  EXPECT_THROW(s.update(Json{{"a", 1}}), OSError);
  EXPECT_EQ(s.get("a"), 1);
}

TEST_F(SettingsFile, FailedSaveInReadOnlyFolderKeepsTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  spit(file, "{\"web_port\": 9000}");
  Settings s(file);
  // Without write permission on the folder no entry can be created, renamed or deleted, while
  // settings.json can still be read. The failed save must therefore leave the old bytes whole.
  sfs::permissions(dir, sfs::perms::owner_read | sfs::perms::owner_exec);
  EXPECT_THROW(s.set("web_port", 1), OSError);
  EXPECT_EQ(s.get("web_port"), 1);
  EXPECT_EQ(slurp(file), "{\"web_port\": 9000}");
  // reset cannot delete: message, no error, the file's values come back.
  s.reset();
  EXPECT_EQ(count("[settings_manager] 删除 settings.json 失败: "), 1u);
  EXPECT_EQ(s.get("web_port"), 9000);
}

TEST_F(SettingsFile, ResetDeletesTheFileAndForgetsTheCache) {
  Settings s(file);
  s.reset();  // no file: no message
  EXPECT_EQ(printed(), "");
  s.mark_first_run_completed();
  EXPECT_TRUE(s.is_first_run_completed());
  EXPECT_TRUE(sfs::exists(file));
  s.reset();
  EXPECT_FALSE(sfs::exists(file));
  EXPECT_FALSE(s.is_first_run_completed());
  EXPECT_EQ(s.get_all(), SETTINGS_DEFAULTS);
}

TEST_F(SettingsFile, FirstRunFlagCountsTruth) {
  // stored is raw JSON text. Any non-empty string counts as true, even "false"; zero, null and
  // empty strings or containers count as false, while [0] holds one element and is true.
  struct Case { const char* stored; bool want; } cases[] = {
      {"\"false\"", true}, {"true", true},  {"1", true},    {"false", false},
      {"null", false},     {"0", false},    {"\"\"", false}, {"[]", false},
      {"{}", false},       {"[0]", true},
  };
  for (const auto& c : cases) {
    spit(file, std::string("{\"first_run_completed\": ") + c.stored + "}");
    Settings s(file);
    EXPECT_EQ(s.is_first_run_completed(), c.want) << c.stored;
  }
}

TEST_F(SettingsFile, ConcurrentChangesAreAllKept) {
  Settings s(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 20; ++i) {
        // Every thread writes its own keys, k0_0 to k7_19, so 8 * 20 = 160 are added to the 7
        // defaults and a lost change shows as fewer than 167.
        s.set("k" + std::to_string(t) + "_" + std::to_string(i), i);
        (void)s.get("comfyui_port");
      }
    });
  }
  for (auto& th : threads) th.join();
  Json stored = parse_json(slurp(file));
  EXPECT_EQ(stored.size(), kDefaultKeys.size() + 160);
  // The last save to finish must hold every change; an older state written late would differ from
  // memory here.
  EXPECT_EQ(stored, s.get_all());
}

TEST_F(SettingsFile, PrintedSummaryHidesSecrets) {
  spit(file, "{\"cloud_password_enc\": \"fernet:SECRETTOKEN\", \"cloud_ssh_host\": \"h\"}");
  Settings s(file);
  s.print_current_settings();
  const std::string text = printed();
  EXPECT_EQ(text.find("SECRETTOKEN"), std::string::npos);
  const std::string rule(60, '=');
  const std::string head = rule + "\n当前 settings.json 配置:\n" + rule + "\n配置文件: " +
                           path_str(file) + "\n文件存在: True\n\n";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  // Each piece is bounded by line ends, so a whole line must match. comfyui_root is printed twice,
  // and the piece with the heading pins the second place.
  for (const char* line : {"\n  comfyui_root: None\n", "\n  comfyui_port: 8188\n",
                           "\n  first_run_completed: False\n", "\n  cloud_password_enc: ******\n",
                           "\n  cloud_ssh_host: h\n", "\n\n环境检查:\n  comfyui_root: None\n",
                           "\n  comfyui_root_valid: False\n",
                           "\n  缺失项:\n    - comfyui_root 未配置\n    - huishi_launcher 未配置（可选）\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("  missing"), std::string::npos);
}

TEST(SettingsSecrets, PageCopyLeavesSecretsOut) {
  Json all = SETTINGS_DEFAULTS;
  all["cloud_password_enc"] = "fernet:x";
  all["cloud_ssh_host"] = "host";
  all["api_token"] = "t";
  all["cloud_local_tunnel_port"] = 18788;
  all["cloud_key_suffix"] = "|part of the password key";
  Json page = without_secrets(all);
  EXPECT_FALSE(page.contains("cloud_password_enc"));
  EXPECT_FALSE(page.contains("api_token"));
  EXPECT_FALSE(page.contains("cloud_key_suffix"));
  EXPECT_EQ(page["cloud_ssh_host"], "host");
  EXPECT_EQ(page["cloud_local_tunnel_port"], 18788);
  // 7 defaults and 5 added keys make 12; with 3 left out, 9 remain, so nothing else was dropped.
  EXPECT_EQ(page.size(), all.size() - 3);
}

}  // namespace
