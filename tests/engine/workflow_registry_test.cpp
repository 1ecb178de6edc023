// The workflow registry: default record, bindings with overrides and the Krea2 choice,
// workflow paths and validation, the catalogues, the saved layout, damaged files, and
// writers from many threads and a writer killed mid-save.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "engine/workflow_registry.h"
#include "base/record_file.h"
#include "engine/workflow_store.h"
#include "log_capture.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::engine;
using orvane::testing_support::slurp;
using orvane::testing_support::spit;
using orvane::testing_support::TempFolder;
namespace fs = std::filesystem;

namespace {

// The tests store this name in the registry. The second one is what the callback returns, and it
// may appear in the copies handed out but not in the saved data.
const std::string kKrea2 = "【软件专用】Krea2_横竖版生图.json";
const std::string kKrea2Unlimited = "【软件专用】Krea2_横竖版生图_无限制.json";

// Each test gets a program folder and a separate ComfyUI folder inside one temporary folder. The
// registry is not built along with the fixture but by make(), so a test can first write a registry
// file, place workflows or choose the Krea2 callback.
class WorkflowRegistryTest : public ::testing::Test {
 protected:
  // Creates the folders but no registry file, so a test that writes none starts from a missing
  // file.
  void SetUp() override {
    fs::create_directories(workflow_dir());
    fs::create_directories(app_dir() / "workflows");
    fs::create_directories(root() / "models");
  }
  fs::path app_dir() const { return tmp.path / "app"; }
  fs::path root() const { return tmp.path / "comfy"; }
  fs::path workflow_dir() const { return root() / "user" / "default" / "workflows"; }
  fs::path file() const { return app_dir() / "workflow_registry.json"; }

  // Replaces the registry of an earlier call and destroys it, so a reference returned before must
  // not be used afterwards.
  WorkflowRegistry& make(Krea2NameFn krea2 = {}) {
    registry = std::make_unique<WorkflowRegistry>(file(), store, root(), std::move(krea2));
    return *registry;
  }
  void write_registry(const std::string& text) { spit(file(), text); }
  // Writes a small valid workflow, as these tests depend on the name and place of the file and not
  // on its nodes.
  void touch(const fs::path& p) { spit(p, "{\"nodes\": []}"); }

  TempFolder tmp;
  // Must stay below tmp, because both path functions in its initialiser read tmp.path.
  WorkflowStore store{workflow_dir(), app_dir()};
  std::unique_ptr<WorkflowRegistry> registry;
};

}  // namespace

TEST_F(WorkflowRegistryTest, WithoutAFileTheDefaultRecordServesAndTheFirstChangeWritesItInOrder) {
  WorkflowRegistry& r = make();
  // The answers up to the exists check come from the default record in memory, and reading alone
  // must not create the file.
  EXPECT_EQ(r.get_hardware(), Json::parse(R"({"vram_gb": 12, "gpu": "RTX 5070"})"));
  EXPECT_TRUE(r.list_tasks().empty());
  EXPECT_EQ(r.get_task("scene_image"), Json::object());
  EXPECT_FALSE(r.get_workflow_path("scene_image"));
  EXPECT_EQ(r.validate(), Json::object());
  EXPECT_FALSE(fs::exists(file()));

  r.update_task("scene_image", Json::parse(R"({"workflow": "【软件专用】场景.json", "engine": "krea2"})"));
  // The first change saves the whole record, not just the new task: hardware comes along and
  // overrides is written although empty. The layout has two spaces per level, keeps Chinese text
  // readable and ends without a line break.
  EXPECT_EQ(slurp(file()),
            "{\n"
            "  \"hardware\": {\n"
            "    \"vram_gb\": 12,\n"
            "    \"gpu\": \"RTX 5070\"\n"
            "  },\n"
            "  \"tasks\": {\n"
            "    \"scene_image\": {\n"
            "      \"workflow\": \"【软件专用】场景.json\",\n"
            "      \"engine\": \"krea2\"\n"
            "    }\n"
            "  },\n"
            "  \"overrides\": {}\n"
            "}");
}

TEST_F(WorkflowRegistryTest, SavedBytesKeepStoredOrderAndReplaceMembersInPlace) {
  // The order here differs from the default record, there is an unknown member "extra", and
  // overrides is missing. A save that rebuilt the record from known members would lose or move
  // some of this.
  write_registry(R"({"tasks": {"b": {"workflow": "b.json", "note": "旧", "model": "m1"}, "a": {}},
                     "extra": [1, 2], "hardware": {"gpu": "RTX 4090"}})");
  WorkflowRegistry& r = make();
  // "note" keeps its place with a new value, "engine" is added at the end, and "workflow" and
  // "model" stay as they were.
  r.update_task("b", Json::parse(R"({"note": "新说明", "engine": "flux2"})"));
  r.update_hardware(Json::parse(R"({"vram_gb": 24})"));
  // Creates the missing overrides table at the end of the record. The task "a" itself stays empty.
  r.set_override("a", Json::parse(R"({"workflow": "<builtin>"})"));
  EXPECT_EQ(slurp(file()),
            "{\n"
            "  \"tasks\": {\n"
            "    \"b\": {\n"
            "      \"workflow\": \"b.json\",\n"
            "      \"note\": \"新说明\",\n"
            "      \"model\": \"m1\",\n"
            "      \"engine\": \"flux2\"\n"
            "    },\n"
            "    \"a\": {}\n"
            "  },\n"
            "  \"extra\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"hardware\": {\n"
            "    \"gpu\": \"RTX 4090\",\n"
            "    \"vram_gb\": 24\n"
            "  },\n"
            "  \"overrides\": {\n"
            "    \"a\": {\n"
            "      \"workflow\": \"<builtin>\"\n"
            "    }\n"
            "  }\n"
            "}");
  // Clearing an override that is not there still rewrites the file.
  const std::string before = slurp(file());
  // With the file gone, its return with the same bytes proves that clearing wrote it, and that the
  // content came from memory.
  fs::remove(file());
  r.clear_override("nothing");
  EXPECT_EQ(slurp(file()), before);
  r.clear_override("a");
  // Removing the last override leaves an empty table, not a missing member.
  EXPECT_EQ(r.data()["overrides"], Json::object());
}

TEST_F(WorkflowRegistryTest, OverridesWinMemberByMemberAndCopiesAreIndependent) {
  write_registry(R"({"tasks": {"t": {"workflow": "a.json", "engine": "krea2", "note": "n"}},
                     "overrides": {"t": {"workflow": "b.json", "activate_group": "g"}, "only": {"workflow": "o.json"}}})");
  WorkflowRegistry& r = make();
  Json t = r.get_task("t");
  // The task is copied first and the override laid over it: workflow changes in its old place,
  // engine and note remain, and activate_group is added at the end.
  EXPECT_EQ(t.dump(), R"({"workflow":"b.json","engine":"krea2","note":"n","activate_group":"g"})");
  t["engine"] = "changed";
  EXPECT_EQ(r.get_task("t")["engine"], "krea2");
  // An override without a task can be read by name, but it does not make a task: list_tasks and
  // validate leave it out.
  EXPECT_EQ(r.get_task("only"), Json::parse(R"({"workflow": "o.json"})"));
  EXPECT_EQ(r.list_tasks(), std::vector<std::string>{"t"});
  EXPECT_FALSE(r.validate().contains("only"));
}

TEST_F(WorkflowRegistryTest, Krea2NameIsChosenInTheCopyOnly) {
  write_registry(R"({"tasks": {"k": {"workflow": ")" + kKrea2 + R"("}, "o": {"workflow": "x.json"}},
                     "overrides": {"o": {"workflow": ")" + kKrea2 + R"("}}})");
  // Only the unlimited file exists. A path or an "ok" for these tasks can therefore come only from
  // the replaced name.
  touch(workflow_dir() / kKrea2Unlimited);
  int calls = 0;
  WorkflowRegistry& r = make([&] {
    ++calls;
    return kKrea2Unlimited;
  });
  EXPECT_EQ(r.get_task("k")["workflow"], kKrea2Unlimited);
  EXPECT_EQ(r.get_task("o")["workflow"], kKrea2Unlimited);  // also when the override names it
  EXPECT_EQ(r.get_workflow_path("k"), workflow_dir() / kKrea2Unlimited);
  EXPECT_EQ(r.validate(), Json::parse(R"({"k": "ok", "o": "ok"})"));
  EXPECT_EQ(r.data()["tasks"]["k"]["workflow"], kKrea2);
  // This change saves the record after the name has been replaced in copies. The file must still
  // hold the original name, or the choice would become permanent.
  r.update_task("k", Json::parse(R"({"engine": "krea2"})"));
  EXPECT_EQ(read_json_file(file())["tasks"]["k"]["workflow"], kKrea2);
  // Asks only whether the callback was used, so the registry stays free to call it as often as it
  // likes.
  EXPECT_GT(calls, 0);

  // When the callback throws, the stored name is used. That file was not created, so validate
  // reports it as missing instead of passing the exception on. From here on r refers to a
  // destroyed registry.
  WorkflowRegistry& failing = make([]() -> std::string { throw RuntimeError("boom"); });
  EXPECT_EQ(failing.get_task("k")["workflow"], kKrea2);
  EXPECT_EQ(failing.validate()["k"], "缺失: " + kKrea2);
}

TEST_F(WorkflowRegistryTest, WorkflowPathsAndValidation) {
  // The same name exists in both folders, and the expected path shows that the ComfyUI folder is
  // searched before the program's own.
  touch(workflow_dir() / "both.json");
  touch(app_dir() / "workflows" / "both.json");
  touch(app_dir() / "workflows" / "bundled.json");
  fs::create_directories(workflow_dir() / "folder.json");
  // "bundled" has no extension and still finds bundled.json. An empty or absent name asks for no
  // file, so it has no path and yet counts as "ok".
  write_registry(R"({"tasks": {
      "builtin": {"workflow": "<llm>"}, "empty": {"workflow": ""}, "none": {},
      "both": {"workflow": "both.json"}, "bundled": {"workflow": "bundled"},
      "gone": {"workflow": "gone.json"}, "escape": {"workflow": "../both.json"},
      "folder": {"workflow": "folder.json"}}})");
  WorkflowRegistry& r = make();
  struct Case {
    const char* task;
    // Path and status are separate expectations because they can differ: no path may go with "ok"
    // or with a missing file.
    std::optional<fs::path> path;
    const char* status;
  };
  const std::vector<Case> cases = {
      // the program ships no built-in template: a "<" name names nothing there
      {"builtin", std::nullopt, "缺失: <llm>"},
      {"empty", std::nullopt, "ok"},
      {"none", std::nullopt, "ok"},
      {"both", workflow_dir() / "both.json", "ok"},
      {"bundled", app_dir() / "workflows" / "bundled.json", "ok"},
      {"gone", std::nullopt, "缺失: gone.json"},
      {"escape", std::nullopt, "缺失: ../both.json"},
      // an entry of that name counts as present for validation but is no file to read
      {"folder", std::nullopt, "ok"},
  };
  const Json status = r.validate();
  for (const auto& c : cases) {
    EXPECT_EQ(r.get_workflow_path(c.task), c.path) << c.task;
    EXPECT_EQ(status[c.task], c.status) << c.task;
  }
  // Equal sizes make sure that no task of the table goes without a case.
  EXPECT_EQ(status.size(), cases.size());
}

TEST_F(WorkflowRegistryTest, WorkflowAndModelCatalogues) {
  // The hidden file, the other extension and the upper-case extension are left out of the list. A
  // folder whose name ends in .json is listed, and the names come back sorted.
  for (const char* n : {"b.json", "a.json", ".hidden.json", "notes.txt", "upper.JSON"}) touch(workflow_dir() / n);
  fs::create_directories(workflow_dir() / "dir.json");
  fs::create_directories(root() / "models" / "loras" / "sub");
  // Models are listed whatever their extension, but neither the hidden file nor the subfolder
  // appears.
  for (const char* n : {"z.safetensors", "a.pt", ".cache"}) touch(root() / "models" / "loras" / n);
  fs::create_directories(tmp.path / "outside");
  touch(tmp.path / "outside" / "secret.bin");
  fs::create_directory_symlink(tmp.path / "outside", root() / "models" / "link");
  WorkflowRegistry& r = make();
  EXPECT_EQ(r.list_workflows(), (std::vector<std::string>{"a.json", "b.json", "dir.json"}));
  EXPECT_EQ(r.list_models("loras"), (std::vector<std::string>{"a.pt", "z.safetensors"}));
  EXPECT_EQ(r.list_models("link"), std::vector<std::string>{"secret.bin"});  // a folder on another disk
  // These names give an empty list and no exception, so a caller needs no check of its own
  // beforehand.
  for (const char* bad : {"", ".", "..", "loras/sub", "missing", "../outside"})
    EXPECT_TRUE(r.list_models(bad).empty()) << bad;
}

// A damaged file is kept aside, the shipped record takes its place and serves, and the log and
// the note say so once, naming the file.
TEST_F(WorkflowRegistryTest, ADamagedFileIsKeptAsideAndTheShippedRecordServes) {
  const Json shipped = read_json_file(fs::path(ORVANE_RESOURCES) / "workflow_registry.json");
  // With an empty shipped record the comparisons below would prove little, so the test stops here
  // in that case.
  ASSERT_FALSE(shipped["tasks"].empty());
  const std::string whole = slurp(fs::path(ORVANE_RESOURCES) / "workflow_registry.json");
  struct Damage {
    const char* name;
    std::string bytes;
  };
  // The first four cannot be parsed: half a file, zero bytes, a \xC3 without the continuation byte
  // it needs, and no content at all. The others are valid JSON of the wrong shape, which a check
  // of the syntax alone would let through.
  const Damage damages[] = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"zeros", std::string(400, '\0')},
      {"bad utf-8", "{\"tasks\": {\"\xC3\x28\": {}}}"},
      {"empty", ""},
      {"not a record", "[1, 2]"},
      {"a task table that is a list", R"({"tasks": []})"},
      {"a task table that is a text", R"({"hardware": {}, "tasks": "x"})"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // Clears the files of the previous round. Otherwise copies kept aside would add up, and the
    // check for exactly one would fail.
    for (const auto& e : fs::directory_iterator(app_dir()))
      if (e.is_regular_file()) fs::remove(e.path());
    write_registry(d.bytes);
    // Starts before the registry exists, so messages from its construction are counted too.
    testing_support::LogCapture log;
    WorkflowRegistry& r = make();
    EXPECT_EQ(r.get_task("scene_image"), shipped["tasks"]["scene_image"]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : shipped["tasks"].items()) keys.push_back(k);
    EXPECT_EQ(r.list_tasks(), keys);
    // Each shipped task gets a status, although this test places no workflow files.
    EXPECT_EQ(r.validate().size(), keys.size());
    EXPECT_EQ(read_json_file(file()), shipped);

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(app_dir()))
      if (e.path().filename().string().rfind("workflow_registry.json.corrupt_", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    // The copy must hold the damaged bytes unchanged, so that whatever is left in it can still be
    // recovered by hand.
    EXPECT_EQ(slurp(aside[0]), d.bytes);
    const std::string note = r.recovery_note().value_or("");
    EXPECT_NE(note.find("workflow_registry.json"), std::string::npos) << note;
    EXPECT_NE(note.find(aside[0].filename().string()), std::string::npos) << note;
    EXPECT_NE(note.find("程序自带"), std::string::npos) << note;
    // By now the file on disk is whole again. Another load must not report the damage a second
    // time, so the count of messages stays at one.
    r.reload();
    r.get_task("scene_image");
    EXPECT_EQ(log.with("[workflow_registry]").size(), 1u);
  }
}

// The program's registry that is missing, or a folder in its place, is replaced by the shipped
// record, and the user is told.
TEST_F(WorkflowRegistryTest, AMissingRegistryOrAFolderInItsPlaceBecomesTheShippedRecord) {
  const Json shipped = read_json_file(fs::path(ORVANE_RESOURCES) / "workflow_registry.json");
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "missing");
    fs::remove_all(app_dir());
    fs::create_directories(app_dir() / "workflows");
    // The inner folder marks the original, so the check at the end can tell that it was moved
    // aside with its content.
    if (folder) fs::create_directories(file() / "inner");
    // Built directly because make() does not pass the final true. Without it a missing file gives
    // the default record and nothing is written, as the first test of this fixture shows.
    registry = std::make_unique<WorkflowRegistry>(file(), store, root(), Krea2NameFn{}, true);
    EXPECT_EQ(registry->get_task("scene_image"), shipped["tasks"]["scene_image"]);
    EXPECT_FALSE(registry->list_tasks().empty());
    EXPECT_TRUE(fs::is_regular_file(file()));
    EXPECT_EQ(read_json_file(file()), shipped);
    const std::string note = registry->recovery_note().value_or("");
    EXPECT_NE(note.find("程序自带"), std::string::npos) << note;
    // The user is told which of the two happened: damaged for the folder, not there for the
    // missing file.
    EXPECT_NE(note.find(folder ? "已损坏" : "不存在"), std::string::npos) << note;
    if (folder) {
      EXPECT_TRUE(fs::is_directory(damaged_copies(file()).at(0) / "inner"));
    }
  }
}

// Broken by hand after loading: the data read last stay, the broken file is kept aside and
// the data are written in its place; later changes go on.
TEST_F(WorkflowRegistryTest, ABreakAfterLoadingKeepsTheDataReadLast) {
  const std::string broken = "{\"tasks\": {\"a\": ";
  write_registry(R"({"tasks": {"a": {"workflow": "a.json"}}})");
  WorkflowRegistry& r = make();
  EXPECT_EQ(r.get_task("a")["workflow"], "a.json");
  // A good load leaves no note, so the note found later stems from the broken file.
  EXPECT_FALSE(r.recovery_note());
  write_registry(broken);
  r.reload();
  // The data in memory take precedence over the shipped record once a load has succeeded. The next
  // check shows that they were also written back to disk.
  EXPECT_EQ(r.get_task("a")["workflow"], "a.json");
  EXPECT_EQ(read_json_file(file())["tasks"]["a"]["workflow"], "a.json");
  EXPECT_NE(r.recovery_note().value_or("").find("上次读入"), std::string::npos);
  // The file must have become usable again: the new task joins the old one, which makes two.
  r.update_task("b", Json::parse(R"({"workflow": "b.json"})"));
  EXPECT_EQ(read_json_file(file())["tasks"].size(), 2u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(app_dir())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("workflow_registry.json.corrupt_", 0) == 0) {
      ++aside;
      EXPECT_EQ(slurp(e.path()), broken);
    }
  }
  EXPECT_EQ(aside, 1);
}

// A copy kept aside earlier in the same second is not replaced by the next one.
TEST_F(WorkflowRegistryTest, EveryDamagedFileKeptAsideSurvives) {
  WorkflowRegistry& r = make();
  r.update_task("a", Json::parse(R"({"workflow": "a.json"})"));
  const double now = now_ts();
  std::vector<fs::path> earlier;
  // Takes the names for the current second and the two after it. The recovery may fall into a
  // later second than now_ts(), and it should still meet a name already in use.
  for (int s = 0; s < 3; ++s) {
    earlier.push_back(app_dir() / ("workflow_registry.json.corrupt_" + local_time("%Y%m%d_%H%M%S", now + s)));
    spit(earlier.back(), "earlier " + std::to_string(s));
  }
  write_registry("{ broken");
  // The change finds the broken file by itself, without a reload. It moves the file aside and
  // saves the data in memory with the new task, so both tasks are there.
  r.update_task("b", Json::parse(R"({"workflow": "b.json"})"));
  EXPECT_EQ(read_json_file(file())["tasks"].size(), 2u);
  for (size_t s = 0; s < earlier.size(); ++s) EXPECT_EQ(slurp(earlier[s]), "earlier " + std::to_string(s));
  // Searches by content because the name chosen for the new copy is not known in advance.
  int broken = 0;
  for (const auto& e : fs::directory_iterator(app_dir()))
    if (e.is_regular_file() && slurp(e.path()) == "{ broken") ++broken;
  EXPECT_EQ(broken, 1);
}

TEST_F(WorkflowRegistryTest, ReloadSeesHandEditsAndAWrongShapeIsRefusedNotReplaced) {
  WorkflowRegistry& r = make();
  EXPECT_TRUE(r.list_tasks().empty());
  write_registry(R"({"tasks": {"t": {"workflow": "t.json"}}, "overrides": "hand-written"})");
  // A hand edit stays unseen until reload(), since the registry answers from memory.
  EXPECT_TRUE(r.list_tasks().empty());
  r.reload();
  EXPECT_EQ(r.list_tasks(), std::vector<std::string>{"t"});
  // The overrides are a text here, not a table. Reading passes over them and returns the task as
  // stored.
  EXPECT_EQ(r.get_task("t")["workflow"], "t.json");
  // Adding an override would have to replace the hand-written text. The call throws instead and
  // leaves the file as it is.
  EXPECT_THROW(r.set_override("t", Json::parse(R"({"note": "x"})")), TypeError);
  EXPECT_EQ(read_json_file(file())["overrides"], "hand-written");
  // A file that was removed leads back to the default record, whereas a broken one keeps the data
  // read last.
  fs::remove(file());
  r.reload();
  EXPECT_EQ(r.data(), WorkflowRegistry::default_record());
}

// Each of the 16 threads adds 20 fields to a task of its own, and all of them share one registry
// and one file. Reloads run in between, because one that brought in an older state of the file
// would wipe out changes just made.
TEST_F(WorkflowRegistryTest, ManyWritersAndReloadsLoseNothing) {
  WorkflowRegistry& r = make();
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Json fields = Json::object();
        fields["f" + std::to_string(i)] = i;
        r.update_task("task_" + std::to_string(t), fields);
        if (i % 3 == 0) r.reload();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Checks the memory and the file, since a change could be lost in one and still be present in
  // the other.
  for (const Json& d : {r.data(), read_json_file(file())}) {
    ASSERT_EQ(d["tasks"].size(), static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(d["tasks"]["task_" + std::to_string(t)].size(), size_t(kRounds));
  }
}

TEST_F(WorkflowRegistryTest, AWriterKilledDuringSavesLeavesTheLastOrPreviousFile) {
  // The fixed seed repeats the same waiting times in each run, though the point at which the kill
  // strikes still depends on scheduling.
  std::mt19937 rng(7);
  // The highest counter seen on disk so far. With -1 the first child starts counting at 0.
  int previous = -1;
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must not return into the test. It loops until it is killed, and if something
      // throws it leaves through _exit, which skips the destructors and exit handlers copied from
      // the parent.
      try {
        WorkflowRegistry w(file(), store, root());
        // Continues after the last value seen, so the counter on disk only grows from round to
        // round.
        for (int i = previous + 1;; ++i) {
          Json fields = Json::object();
          fields["counter"] = i;
          // Makes the file longer, so that a save cut short would show as broken JSON or as a
          // wrong length.
          fields["padding"] = std::string(4000, 'x');
          w.update_task("counter", fields);
        }
      } catch (...) {
      }
      ::_exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 20000)(rng)));
    ::kill(child, SIGKILL);
    // Waiting for the child ensures that it has ended before the file is read, and leaves no
    // zombie process.
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!fs::exists(file())) continue;  // killed before its first write
    const Json d = read_json_file(file());
    const int counter = d["tasks"]["counter"]["counter"].get<int>();
    // Equal is allowed: the child may be killed before its first save, and then the file of the
    // previous round is still in place.
    EXPECT_GE(counter, previous);
    EXPECT_EQ(d["tasks"]["counter"]["padding"].get<std::string>().size(), 4000u);
    previous = counter;
  }
  // At least one round must have saved something. Otherwise each round was skipped and nothing was
  // tested.
  EXPECT_GE(previous, 0);
}
