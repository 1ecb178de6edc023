// The asset index's journal: a change of records is one append beside a file left as it was
// and seen by a fresh reader; a journal cut in its last entry reads up to it and takes the
// next change whole; a file changed by hand between two changes keeps both; a disk without
// room keeps the changes in memory, says so once and writes them when there is room again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/record_file.h"
#include "log_capture.h"
#include "production/assets/asset_index_journal.h"
#include "production/assets/asset_index_store.h"
#include "production/assets/asset_model.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

Json index_of(int clips) {
  Json idx{{"assets", Json::array({Json{{"asset_id", "M1"}, {"category", "misc"}}})}, {"pipeline_assets", Json::array()}};
  for (int i = 0; i < clips; ++i) {
    Json a = make_asset(KIND_SCENE_IMAGE, "S" + std::to_string(i + 1), "雨夜的老街 " + std::to_string(i), "scene_prompts");
    a["state"] = STATE_QUEUED;
    a["step"] = 0;
    idx["pipeline_assets"].push_back(std::move(a));
  }
  return idx;
}

std::string id_at(const Json& idx, size_t i) { return idx["pipeline_assets"][i]["asset_id"].get<std::string>(); }

bool set_step(AssetIndexStore& store, const std::string& id, int64_t step) {
  return store.update_record("P", id, [&](Json& r) {
    r["step"] = step;
    return true;
  });
}

int64_t step_of(AssetIndexStore& store, const std::string& id) {
  const std::optional<Json> r = store.find_record("P", id);
  return r ? (*r)["step"].get<int64_t>() : -1;
}

template <class F>
bool eventually(F done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

// A change of one record leaves the index file and its backup as they were (not one byte, not
// its inode) and is on disk all the same: a fresh reader sees it. A fold then writes the file
// and backup as the record file always wrote them.
TEST(AssetIndexJournal, OneChangeIsOneAppendAndAFoldWritesTodaysFile) {
  TempFolder tmp("journal_append");
  const Json idx = index_of(3);
  AssetIndexStore store(tmp.path / "projects");
  store.save("P", idx);
  store.save("P", idx);  // a backup there too
  const fs::path file = store.index_path("P");
  const fs::path backup = file.string() + ".bak";
  const std::string text = slurp(file), backup_text = slurp(backup);
  const ino_t ino = stat_of(file).st_ino;

  for (int64_t step = 1; step <= 3; ++step) ASSERT_TRUE(set_step(store, id_at(idx, 1), step));
  EXPECT_EQ(slurp(file), text);
  EXPECT_EQ(slurp(backup), backup_text);
  EXPECT_EQ(stat_of(file).st_ino, ino);
  EXPECT_LT(fs::file_size(index_journal::path_for(file)), 3 * 2048u);
  {
    AssetIndexStore fresh(tmp.path / "projects");
    EXPECT_EQ(step_of(fresh, id_at(idx, 1)), 3);
    EXPECT_EQ(step_of(fresh, id_at(idx, 0)), 0);
  }

  store.fold();
  Json expected = idx;
  expected["pipeline_assets"][1]["step"] = 3;
  const fs::path today = tmp.path / "today" / "assets_index.json";
  fs::create_directories(today.parent_path());
  const RecordFile reference(today);
  reference.write(idx);
  reference.write(expected);
  EXPECT_EQ(slurp(file), slurp(today));
  EXPECT_EQ(slurp(backup), slurp(today.string() + ".bak"));
  EXPECT_EQ(fs::file_size(index_journal::path_for(file)), 0u);
  AssetIndexStore fresh(tmp.path / "projects");
  EXPECT_EQ(step_of(fresh, id_at(idx, 1)), 3);
}

// A journal whose last entry a crash cut reads every whole entry before it, drops the rest,
// and the next change after it is read whole.
TEST(AssetIndexJournal, AJournalCutInItsLastEntryReadsUpToIt) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& whole, size_t last_start)> cut;
  };
  const std::vector<Case> cases = {
      {"half of the last line", [](const std::string& j, size_t last) { return j.substr(0, last + (j.size() - last) / 2); }},
      {"the last line without its end", [](const std::string& j, size_t) { return j.substr(0, j.size() - 1); }},
      {"a few bytes of the last line", [](const std::string& j, size_t last) { return j.substr(0, last + 3); }},
      {"garbage after the last whole line", [](const std::string& j, size_t last) { return j.substr(0, last) + "\x01{\"id"; }},
  };
  const Json idx = index_of(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp("journal_cut");
    std::string journal;
    {
      AssetIndexStore store(tmp.path / "projects", 0.003, 0.1, 3600);
      store.save("P", idx);
      ASSERT_TRUE(set_step(store, id_at(idx, 0), 1));
      ASSERT_TRUE(set_step(store, id_at(idx, 1), 2));
      journal = slurp(index_journal::path_for(store.index_path("P")));
      ASSERT_TRUE(set_step(store, id_at(idx, 2), 3));
      // the folder as the crash left it: the file, the journal with its last entry cut
      const std::string whole = slurp(index_journal::path_for(store.index_path("P")));
      fs::create_directories(tmp.path / "after" / "P");
      fs::copy_file(store.index_path("P"), tmp.path / "after" / "P" / "assets_index.json");
      spit(tmp.path / "after" / "P" / "assets_index.json.journal", c.cut(whole, journal.size()));
    }
    AssetIndexStore store(tmp.path / "after", 0.003, 0.1, 3600);
    EXPECT_EQ(step_of(store, id_at(idx, 0)), 1);
    EXPECT_EQ(step_of(store, id_at(idx, 1)), 2);
    EXPECT_EQ(step_of(store, id_at(idx, 2)), 0);
    ASSERT_TRUE(set_step(store, id_at(idx, 2), 4));
    AssetIndexStore fresh(tmp.path / "after");
    EXPECT_EQ(step_of(fresh, id_at(idx, 0)), 1);
    EXPECT_EQ(step_of(fresh, id_at(idx, 2)), 4);
  }
}

// The file changed by another hand between two changes: the hand's change is seen, and both
// changes stay, in memory, for a fresh reader and in the file once folded.
TEST(AssetIndexJournal, AHandEditBetweenTwoChangesKeepsAllThree) {
  TempFolder tmp("journal_hand");
  const Json idx = index_of(3);
  AssetIndexStore store(tmp.path / "projects", 0.003, 0.1, 3600);
  store.save("P", idx);
  ASSERT_TRUE(set_step(store, id_at(idx, 0), 1));
  // the hand writes the file it sees, where the first change is not yet
  Json edited = parse_json(slurp(store.index_path("P")));
  edited["pipeline_assets"][1]["prompt"] = "手改的提示词";
  edited["assets"].push_back(Json{{"asset_id", "M2"}});
  spit(store.index_path("P"), dump_stored(edited));
  ASSERT_TRUE(set_step(store, id_at(idx, 2), 2));

  auto check = [&](AssetIndexStore& s, const char* who) {
    SCOPED_TRACE(who);
    EXPECT_EQ(step_of(s, id_at(idx, 0)), 1);
    EXPECT_EQ(step_of(s, id_at(idx, 2)), 2);
    EXPECT_EQ(jstr(*s.find_record("P", id_at(idx, 1)), "prompt"), "手改的提示词");
    EXPECT_EQ(s.load("P")["assets"].size(), 2u);
  };
  check(store, "the store");
  {
    AssetIndexStore fresh(tmp.path / "projects");
    check(fresh, "a fresh reader");
  }
  store.fold();
  const Json on_disk = parse_json(slurp(store.index_path("P")));
  EXPECT_EQ(on_disk["pipeline_assets"][0]["step"], 1);
  EXPECT_EQ(on_disk["pipeline_assets"][2]["step"], 2);
  EXPECT_EQ(on_disk["pipeline_assets"][1]["prompt"], "手改的提示词");
  EXPECT_EQ(on_disk["assets"].size(), 2u);
}

// A folder on a small disk of its own; fill() takes its room, room() gives it back.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=512k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void fill() {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const std::string byte(1, 'x');
    while (::write(fd, byte.data(), 1) > 0) {
    }
    ::close(fd);
  }
  void room() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Changes made at once from eight threads, each on its own record: every call returns with its
// change on disk (a fresh reader sees it at once, other appends under way or not), and at the
// end the journal holds each record's last change.
TEST(AssetIndexJournal, ChangesFromManyThreadsAreEachOnDiskWhenTheirCallReturns) {
  TempFolder tmp("journal_threads");
  constexpr int kThreads = 8;
  constexpr int64_t kSteps = 20;
  const Json idx = index_of(kThreads);
  AssetIndexStore store(tmp.path / "projects");
  store.save("P", idx);
  std::vector<std::string> unseen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string id = id_at(idx, static_cast<size_t>(t));
      for (int64_t step = 1; step <= kSteps && unseen[t].empty(); ++step) {
        if (!set_step(store, id, step)) unseen[t] = "not written at step " + std::to_string(step);
        AssetIndexStore fresh(tmp.path / "projects");
        if (const int64_t read = step_of(fresh, id); read != step)
          unseen[t] = "step " + std::to_string(step) + " returned, the disk has " + std::to_string(read);
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(unseen[t], "") << t;
  AssetIndexStore fresh(tmp.path / "projects");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(step_of(fresh, id_at(idx, static_cast<size_t>(t))), kSteps) << t;
}

// A disk without room during appends, a write hold among them: every change stays in memory
// and each call goes on; the failure is told once in the log and by the page's note; once
// there is room, every change reaches the disk with no call of anyone's, and the note goes.
TEST(AssetIndexJournal, AFullDiskKeepsTheChangesAndWritesThemOnceThereIsRoom) {
  TempFolder tmp("journal_full");
  SmallDisk disk(tmp.path / "projects");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs mount here";
  testing_support::LogCapture log;
  const Json idx = index_of(4);
  AssetIndexStore store(tmp.path / "projects");
  store.save("P", idx);
  disk.fill();

  ASSERT_TRUE(set_step(store, id_at(idx, 0), 1));
  {
    AssetIndexStore::WriteHold hold(store, "P");
    ASSERT_TRUE(set_step(store, id_at(idx, 1), 2));
    hold.commit();
    ASSERT_TRUE(set_step(store, id_at(idx, 2), 3));
  }
  ASSERT_NO_THROW(store.flush());
  ASSERT_TRUE(set_step(store, id_at(idx, 3), 4));
  for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(step_of(store, id_at(idx, static_cast<size_t>(i))), i + 1) << i;
  const std::optional<std::string> note = store.recovery_note("P");
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("资产索引暂时无法写入磁盘"), std::string::npos) << *note;
  EXPECT_NE(note->find("磁盘空间不足"), std::string::npos) << *note;
  {
    AssetIndexStore fresh(tmp.path / "projects");
    EXPECT_EQ(step_of(fresh, id_at(idx, 0)), 0) << "nothing could reach the disk yet";
  }

  disk.room();
  ASSERT_TRUE(eventually([&] {
    AssetIndexStore fresh(tmp.path / "projects");
    for (int64_t i = 0; i < 4; ++i)
      if (step_of(fresh, id_at(idx, static_cast<size_t>(i))) != i + 1) return false;
    return true;
  }));
  EXPECT_FALSE(store.recovery_note("P"));
  EXPECT_EQ(log.with("assets_index.json写入失败").size(), 1u) << log.text();
  EXPECT_EQ(log.with("之前未能写入的更改已保存").size(), 1u) << log.text();
}

}  // namespace
}  // namespace orvane::production
