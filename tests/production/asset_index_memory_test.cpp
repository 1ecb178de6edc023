// The asset index held in memory: the file it writes is today's, byte for byte; a file changed
// by hand is read again; changes made at once from several roads all reach the disk, and a
// process killed at any moment leaves an index that parses and holds every change it reported.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <utility>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/record_file.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

Json index_of(int clips, const char* state = STATE_PROMPT_READY) {
  Json idx{{"assets", Json::array({Json{{"asset_id", "M1a2b3c"}, {"category", "misc"}, {"notes", "雨夜"}}})},
           {"pipeline_assets", Json::array()}};
  for (int i = 0; i < clips; ++i) {
    Json a = make_asset(KIND_STORYBOARD_VIDEO, "S1-" + std::to_string(i + 1), "镜头推进，雨夜 \"老街\"\n第二行",
                        "video_prompts", "镜头" + std::to_string(i + 1));
    a["state"] = state;
    a["step"] = 0;
    idx["pipeline_assets"].push_back(std::move(a));
  }
  return idx;
}

std::string id_at(const Json& idx, size_t i) { return idx["pipeline_assets"][i]["asset_id"].get<std::string>(); }

// The same records written by the store and by the record file the index was always written
// with: the same bytes, and the same backup after a second write (folded from the journal).
TEST(AssetIndexInMemory, TheFileAndItsBackupAreTodaysByteForByte) {
  TempFolder tmp("asset_format");
  AssetLibrary lib(tmp.path / "projects", tmp.path / "assets");
  const Json first = index_of(3);
  lib.index().save("P", first);
  Json second = first;
  second["pipeline_assets"][1]["state"] = STATE_GENERATED;
  second["pipeline_assets"][1]["media_path"] = "/媒体/片段 1.mp4";
  ASSERT_TRUE(lib.edit_pipeline_asset("P", id_at(first, 1), [](Json& r) {
    r["state"] = STATE_GENERATED;
    r["media_path"] = "/媒体/片段 1.mp4";
    return true;
  }));

  lib.index().fold();  // the journal's change written into the file

  const fs::path today = tmp.path / "today" / "assets_index.json";
  fs::create_directories(today.parent_path());
  const RecordFile reference(today);
  reference.write(first);
  reference.write(second);
  const fs::path file = lib.index().index_path("P");
  EXPECT_EQ(slurp(file), slurp(today));
  EXPECT_EQ(slurp(fs::path(file.string() + ".bak")), slurp(fs::path(today.string() + ".bak")));
}

// A file changed by another hand while the program holds the index is read again, whatever
// the change: replaced by a rename, rewritten in place with another length or with the same
// length at once, or removed (its backup comes back).
TEST(AssetIndexInMemory, AFileChangedByHandIsReadAgain) {
  struct Case {
    const char* name;
    const char* expected;
    std::function<void(const fs::path& file, const Json& idx)> change;
  };
  auto with_state = [](Json idx, const char* state) {
    idx["pipeline_assets"][0]["state"] = state;
    return record_text(idx);
  };
  const std::vector<Case> cases = {
      {"replaced by a rename", STATE_FAILED,
       [&](const fs::path& file, const Json& idx) {
         spit(file.string() + ".new", with_state(idx, STATE_FAILED));
         fs::rename(file.string() + ".new", file);
       }},
      {"rewritten in place, another length", STATE_GENERATED,
       [&](const fs::path& file, const Json& idx) { spit(file, with_state(idx, STATE_GENERATED)); }},
      {"rewritten in place, the same length", STATE_FAILED,
       [&](const fs::path& file, const Json& idx) { spit(file, with_state(idx, STATE_FAILED)); }},
      {"removed beside its backup", STATE_GENERATING,
       [&](const fs::path& file, const Json&) { fs::remove(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp("asset_by_hand");
    AssetLibrary lib(tmp.path / "projects", tmp.path / "assets");
    const Json idx = index_of(2, STATE_QUEUED);
    // The backup holds the asset generating, the file queued.
    lib.index().save("P", [&] {
      Json b = idx;
      b["pipeline_assets"][0]["state"] = STATE_GENERATING;
      return b;
    }());
    lib.index().save("P", idx);
    ASSERT_EQ(jstr(*lib.get_asset("P", id_at(idx, 0)), "state"), STATE_QUEUED);
    c.change(lib.index().index_path("P"), idx);
    EXPECT_EQ(jstr(*lib.get_asset("P", id_at(idx, 0)), "state"), c.expected);
    EXPECT_EQ(jstr(lib.list_pipeline_assets("P")[0], "state"), c.expected);
  }
}

// The record naming a prompt is found by one lookup, the same one a scan of the records finds,
// through changes of single records, of the whole index and of the file by another hand.
TEST(AssetIndexInMemory, ThePromptOfARecordIsFoundAsAScanFindsIt) {
  TempFolder tmp("asset_prompts");
  AssetLibrary lib(tmp.path / "projects", tmp.path / "assets");
  const Json idx = index_of(4, STATE_QUEUED);
  lib.index().save("P", idx);
  const std::vector<std::string> ids = {id_at(idx, 0), id_at(idx, 1), id_at(idx, 2), id_at(idx, 3)};
  auto name = [&](size_t i, const Json& prompt) {
    ASSERT_TRUE(lib.edit_pipeline_asset("P", ids[i], [&](Json& r) {
      r["extra"] = Json{{"prompt_id", prompt}, {"prompt_task", "T" + std::to_string(i)}};
      return true;
    }));
  };
  auto scan = [&](const std::string& prompt, const std::string& except) -> std::optional<std::string> {
    for (const Json& a : lib.list_pipeline_assets("P"))
      if (jget(jget(a, "extra"), "prompt_id") == Json(prompt) && jstr(a, "asset_id") != except)
        return jstr(a, "asset_id");
    return std::nullopt;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"nothing named yet", [] {}},
      {"one record names p1", [&] { name(1, "p1"); }},
      {"a second names p1 too", [&] { name(3, "p1"); }},
      {"the first moves on to p2", [&] { name(1, "p2"); }},
      {"a prompt id that is no text", [&] { name(0, 7); }},
      {"a change of the whole index", [&] {
         lib.index().update("P", [](Json& i) {
           i["pipeline_assets"][2]["extra"] = Json{{"prompt_id", "p2"}};
           return true;
         });
       }},
      {"a record named after the whole change", [&] { name(0, "p1"); }},
      {"the file changed by hand", [&] {
         Json now = lib.index().load("P");
         now["pipeline_assets"][3]["extra"] = Json{{"prompt_id", "p3"}};
         now["pipeline_assets"][0]["note"] = "手改";
         lib.index().fold();  // the journal's changes in the file, the hand's edit over them
         spit(lib.index().index_path("P"), record_text(now));
       }},
      {"a record cleared", [&] { name(1, nullptr); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (const std::string prompt : {"p1", "p2", "p3", "p4"})
      for (const std::string& except : {std::string(), ids[0], ids[1], ids[2], ids[3]}) {
        SCOPED_TRACE(prompt + " but " + except);
        EXPECT_EQ(lib.index().prompt_owner("P", prompt, except), scan(prompt, except));
      }
  }
  EXPECT_EQ(lib.index().prompt_owner("P", "p3", ""), ids[3]) << "the hand's edit is seen";
}

// What each road that changes the index at once with the others holds as done.
struct Claims {
  std::mutex mu;
  std::map<std::string, int64_t> step;  // asset -> least step on disk
  std::function<void(const std::string& id, int64_t step)> sink;  // each claim as it is made
  void claim(const std::string& id, int64_t s) {
    std::lock_guard<std::mutex> l(mu);
    step[id] = std::max(step[id], s);
    if (sink) sink(id, s);
  }
};

// One road over its own assets (`ids`), claiming what it reports done; its steps are `base`
// and up, rising.
using Road = std::function<void(AssetLibrary& lib, const std::vector<std::string>& ids, int64_t base, Claims& done)>;

struct RoadCase {
  const char* name;
  Road road;
};

const std::vector<RoadCase>& roads() {
  static const std::vector<RoadCase> all = {
      {"a batch (its states written together, claimed once written)",
       [](AssetLibrary& lib, const std::vector<std::string>& ids, int64_t base, Claims& done) {
         for (int64_t round = base + 1; round <= base + 5; ++round) {
           AssetIndexStore::WriteHold hold(lib.index(), "P");
           for (const std::string& id : ids)
             lib.set_asset_state("P", id, STATE_QUEUED, Json{{"step", round}, {"task_id", "t" + std::to_string(round)}});
           hold.commit();
           for (const std::string& id : ids) done.claim(id, round);
         }
       }},
      {"task reports (joining the next write; claimed after a flush)",
       [](AssetLibrary& lib, const std::vector<std::string>& ids, int64_t base, Claims& done) {
         for (int64_t round = base + 1; round <= base + 20; ++round) {
           AssetIndexStore::Unhurried unhurried;
           for (const std::string& id : ids)
             lib.edit_pipeline_asset("P", id, [&](Json& r) {
               r["state"] = STATE_GENERATING;
               r["step"] = round;
               return true;
             });
         }
         lib.index().flush();
         for (const std::string& id : ids) done.claim(id, base + 20);
       }},
      {"an edit (claimed when it returns)",
       [](AssetLibrary& lib, const std::vector<std::string>& ids, int64_t base, Claims& done) {
         for (int64_t round = base + 1; round <= base + 30; ++round)
           for (const std::string& id : ids) {
             ASSERT_TRUE(lib.update_asset_fields("P", id, Json{{"step", round}, {"extra", {{"round", round}}}}));
             done.claim(id, round);
           }
       }},
      {"a stop (each asset put back, claimed when it returns)",
       [](AssetLibrary& lib, const std::vector<std::string>& ids, int64_t base, Claims& done) {
         for (int64_t round = base + 1; round <= base + 10; ++round)
           for (const std::string& id : ids) {
             ASSERT_TRUE(lib.set_asset_state("P", id, STATE_PROMPT_READY, Json{{"step", round}, {"task_id", nullptr}}));
             done.claim(id, round);
           }
       }},
      {"a registration of the whole index (claims nothing of the others)",
       [](AssetLibrary& lib, const std::vector<std::string>&, int64_t, Claims&) {
         for (int round = 0; round < 10; ++round)
           lib.index().update("P", [&](Json& idx) {
             idx["assets"].push_back(Json{{"asset_id", "M" + std::to_string(round)}});
             return true;
           });
       }},
  };
  return all;
}

constexpr size_t kPerRoad = 8;

// Every road at once, each on its own assets; then every claim is on disk (as a fresh store
// reads it) and nothing else was lost.
// `only`: that road alone.
void run_roads(AssetLibrary& lib, const Json& idx, int64_t base, Claims& done, std::optional<size_t> only = {}) {
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  const auto& all = roads();
  const size_t count = only ? 1 : all.size();
  for (size_t r = 0; r < all.size(); ++r) {
    if (only && r != *only) continue;
    std::vector<std::string> ids;
    for (size_t k = 0; k < kPerRoad; ++k) ids.push_back(id_at(idx, r * kPerRoad + k));
    threads.emplace_back([&, r, ids] {
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(count)) std::this_thread::yield();
      all[r].road(lib, ids, base, done);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(AssetIndexInMemory, RoadsAtOnceLoseNothingTheyReportedDone) {
  TempFolder tmp("asset_roads");
  const Json idx = index_of(static_cast<int>(roads().size() * kPerRoad));
  Claims done;
  {
    AssetLibrary lib(tmp.path / "projects", tmp.path / "assets");
    lib.index().save("P", idx);
    run_roads(lib, idx, 0, done);
  }
  AssetIndexStore fresh(tmp.path / "projects");
  const Json on_disk = parse_json(slurp(fresh.index_path("P")));
  ASSERT_EQ(on_disk["pipeline_assets"].size(), idx["pipeline_assets"].size());
  for (const auto& [id, step] : done.step) {
    const std::optional<Json> r = fresh.find_record("P", id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ((*r)["step"], step) << id;
  }
  EXPECT_EQ(on_disk["assets"].size(), 11u);
  // Each road's own assets end at its last claim.
  for (size_t r = 0; r < roads().size(); ++r)
    EXPECT_EQ(done.step.count(id_at(idx, r * kPerRoad)), r + 1 < roads().size() ? 1u : 0u) << roads()[r].name;
}

// The same roads in a child process killed at a random moment, again and again over one
// folder: the index always parses whole, and holds every claim the child reported before it died.
TEST(AssetIndexInMemory, AKillAtAnyMomentKeepsEveryReportedChange) {
  TempFolder tmp("asset_roads_kill");
  const Json idx = index_of(static_cast<int>(roads().size() * kPerRoad));
  {
    AssetIndexStore store(tmp.path / "projects");
    store.save("P", idx);
  }
  std::mt19937 rng(4242);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      AssetLibrary lib(tmp.path / "projects", tmp.path / "assets");
      Claims done;
      done.sink = [&](const std::string& id, int64_t step) {
        int64_t rec[2] = {0, step};
        for (size_t i = 0; i < idx["pipeline_assets"].size(); ++i)
          if (id_at(idx, i) == id) rec[0] = static_cast<int64_t>(i);
        if (::write(fds[1], rec, sizeof rec) != sizeof rec) ::_exit(1);
      };
      // Every other round the batch runs alone: no other road's write carries its changes.
      const std::optional<size_t> only = round % 2 ? std::optional<size_t>(0) : std::nullopt;
      for (int64_t pass = 1;; ++pass) run_roads(lib, idx, pass * 1000, done, only);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 400)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::map<int64_t, int64_t> reported;  // asset number -> the highest step reported
    int64_t rec[2];
    while (::read(fds[0], rec, sizeof rec) == sizeof rec) reported[rec[0]] = std::max(reported[rec[0]], rec[1]);
    ::close(fds[0]);

    const std::string text = slurp(tmp.path / "projects" / "P" / "assets_index.json");
    Json on_disk;
    ASSERT_NO_THROW(on_disk = parse_json(text));
    ASSERT_EQ(on_disk["pipeline_assets"].size(), idx["pipeline_assets"].size());
    for (const Json& r : on_disk["pipeline_assets"]) ASSERT_TRUE(r.is_object() && r.contains("asset_id"));
    AssetIndexStore fresh(tmp.path / "projects");
    for (const auto& [n, step] : reported) {
      const std::optional<Json> r = fresh.find_record("P", id_at(idx, static_cast<size_t>(n)));
      ASSERT_TRUE(r);
      // Its steps only rise: what is on disk is the reported one or a later one.
      EXPECT_GE((*r)["step"].get<int64_t>(), step) << n;
    }
  }
}

// A change that waits on a move (a file put in place) holds back only the changes of its own
// record and of the whole index: the rest is read and changed meanwhile, and the record's next
// change sees the moved one. A move that fails keeps the record and holds nothing back after it.
TEST(AssetIndexInMemory, AChangeAroundAMoveHoldsBackOnlyItsOwnRecord) {
  TempFolder tmp("asset_around");
  AssetLibrary lib(tmp.path / "projects", tmp.path / "assets");
  AssetIndexStore& store = lib.index();
  const Json idx = index_of(3);
  store.save("P", idx);
  const std::string a0 = id_at(idx, 0), a1 = id_at(idx, 1);
  auto made = [](Json& r) {
    if (jstr(r, "state") != STATE_PROMPT_READY) return false;
    r["state"] = STATE_GENERATED;
    return true;
  };
  auto done_within = [](std::future<void>& f) { return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready; };

  std::promise<void> moving, release;
  std::future<bool> around;
  std::future<void> other, own, whole;
  // the move ends however the test does, before the futures are waited for
  struct Release {
    std::promise<void>& p;
    bool given = false;
    void operator()() {
      if (!std::exchange(given, true)) p.set_value();
    }
    ~Release() { (*this)(); }
  } release_move{release};
  around = std::async(std::launch::async, [&] {
    return store.update_record_around("P", a0, made, [&] {
      moving.set_value();
      release.get_future().wait();
      return true;
    });
  });
  moving.get_future().wait();
  // the others go on
  other = std::async(std::launch::async, [&] {
    EXPECT_EQ(jstr(*store.find_record("P", a0), "state"), STATE_PROMPT_READY);
    EXPECT_TRUE(store.update_record("P", a1, [](Json& r) {
      r["step"] = 5;
      return true;
    }));
  });
  ASSERT_TRUE(done_within(other));
  // the record's own change and a change of the whole index wait for the move
  std::string seen;
  own = std::async(std::launch::async, [&] {
    store.update_record("P", a0, [&](Json& r) {
      seen = jstr(r, "state");
      r["step"] = 7;
      return true;
    });
  });
  whole = std::async(std::launch::async, [&] {
    store.update("P", [](Json& i) {
      i["pipeline_assets"][2]["step"] = 9;
      return true;
    });
  });
  EXPECT_EQ(own.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(whole.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release_move();
  EXPECT_TRUE(around.get());
  ASSERT_TRUE(done_within(own));
  ASSERT_TRUE(done_within(whole));
  EXPECT_EQ(seen, STATE_GENERATED);

  AssetIndexStore fresh(tmp.path / "projects");
  const Json r0 = *fresh.find_record("P", a0);
  EXPECT_EQ(jstr(r0, "state"), STATE_GENERATED);
  EXPECT_EQ(r0["step"], 7);
  EXPECT_EQ((*fresh.find_record("P", a1))["step"], 5);
  EXPECT_EQ((*fresh.find_record("P", id_at(idx, 2)))["step"], 9);

  // A refused first look moves nothing; a failed or thrown move keeps the record as it was.
  struct Case {
    const char* name;
    std::function<bool(Json&)> fn;
    std::function<bool()> move;
    bool moves;
    bool throws;
  };
  const std::vector<Case> cases = {
      {"refused", [](Json&) { return false; }, [] { return true; }, false, false},
      {"move fails", made, [] { return false; }, true, false},
      {"move throws", made, []() -> bool { throw std::runtime_error("磁盘已满"); }, true, true},
  };
  const std::string a2 = id_at(idx, 2);
  store.update_record("P", a2, [](Json& r) {
    r["state"] = STATE_PROMPT_READY;
    return true;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool moved = false;
    auto move = [&] {
      moved = true;
      return c.move();
    };
    if (c.throws) {
      EXPECT_THROW(store.update_record_around("P", a2, c.fn, move), std::runtime_error);
    } else {
      EXPECT_FALSE(store.update_record_around("P", a2, c.fn, move));
    }
    EXPECT_EQ(moved, c.moves);
    EXPECT_EQ(jstr(*store.find_record("P", a2), "state"), STATE_PROMPT_READY);
    // nothing is held back after it
    std::future<void> next = std::async(std::launch::async, [&] {
      store.update_record("P", a2, [](Json& r) {
        r["step"] = 1;
        return true;
      });
    });
    ASSERT_TRUE(done_within(next));
  }
}

}  // namespace
}  // namespace orvane::production
