// The outline upload under concurrent writers and under SIGKILL: a server process of its own
// (this test program started again in serving mode) killed at random moments during
// continuation uploads leaves a meta, stage files and an asset index that parse, and the
// project holds its earlier or its new outline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "base/fs.h"
#include "outline_upload_fixture.h"
#include "platform/process.h"
#include "test_util.h"
#include "web/app.h"
#include "web/http_server.h"

namespace orvane::stages::upload_test {
namespace {

using namespace std::chrono_literals;
using testing_support::slurp;

// This variable is both the switch and the argument: a normal run leaves it unset and the serving
// test skips, while the crash test sets it to the data folder for the child process.
constexpr const char* kServeDirVar = "ORVANE_OUTLINE_UPLOAD_SERVE_DIR";
const std::string kBoundary = "----orvaneCrashBoundary";

// An outline whose first shot names its episode.
Json episode(int n) {
  Json o = outline();
  // The number written here is what held_episodes() reads back, so both must agree on the wording:
  // episode(7) gives "第7集开场".
  o["storyboard"]["shots"][0]["action"] = "第" + std::to_string(n) + "集开场";
  return o;
}

// The episodes of the project's text outlines.
std::set<int> held_episodes(production::AssetLibrary& lib, const std::string& pid) {
  std::set<int> out;
  for (const Json& a : lib.list_pipeline_assets(pid)) {
    if (a["kind"] != "prompt_overview" || a["stage_source"] != "manual") continue;
    const Json o = parse_json(a["text_content"].get<std::string>());
    const std::string action = o["storyboard"]["shots"][0]["action"];
    // size() counts the bytes of "第", so substr() starts at the first digit, and stoi() stops at
    // the first character that is no digit: "第12集开场" gives 12. An outline not made by episode()
    // would make stoi() throw.
    out.insert(std::stoi(action.substr(std::string("第").size())));
  }
  return out;
}

std::string upload_request(const std::string& pid, const std::string& body) {
  // Content-Length counts bytes, not characters, which matters with Chinese text in the body. The
  // boundary named here must be the one body_of() hands to multipart().
  return "POST /api/project/" + pid + "/upload_prompt_doc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Access-Token: " +
         webtest::kToken + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Serving mode: the upload on its own server over the folder named by the variable, with the
// stand-in reset, until the process is killed. Skipped in a normal run.
TEST(OutlineUploadServe, UntilKilled) {
  const char* dir_text = std::getenv(kServeDirVar);
  if (dir_text == nullptr) GTEST_SKIP() << "serving mode only";
  const fs::path dir = dir_text;
  ProjectStore store(dir / "projects");
  production::AssetLibrary library(dir / "projects", dir / "assets");
  UploadNeighbours services;
  // The callbacks hold references to this test's locals. That works because the loop at the end
  // does not return, so the locals live as long as the server does.
  services.list_pipeline_assets = [&](const std::string& pid) { return library.list_pipeline_assets(pid); };
  services.delete_asset = [&](const std::string& pid, const std::string& id) { return library.delete_asset(pid, id); };
  services.add_text_asset = [&](const std::string& pid, const std::string& kind, const std::string& owner,
                                const std::string& tag, const std::string& text, const std::string& notes) {
    return library.add_text_asset(pid, kind, owner, tag, text, notes);
  };
  services.reset = [&](const std::string& pid, const std::string& stage) {
    return reset_downstream(store, library, pid, stage);
  };
  OutlineImport import(store, OutlineImportServices{services, services});
  web::AppOptions o;
  o.app_dir = dir;
  o.static_dir = dir / "static";
  o.projects_dir = dir / "projects";
  o.assets_dir = dir / "assets";
  o.access_token = webtest::kToken;
  o.attach_outline_import = [&](web::Router& r) { r.mount(outline_import_routes(import)); };
  auto app = web::build_web_app(std::move(o));
  web::HttpServer server(app->router());
  // Port 0 lets the system pick a free port, so a restarted server does not depend on its killed
  // predecessor's port being released.
  const int port = server.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  server.start();
  // The port file is the ready signal. The parent reads it as soon as it exists, so it is written
  // after start() and must appear with its whole number.
  atomic_write(dir / "port", std::to_string(port));
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(OutlineUploadCrash, KilledDuringContinuationUploads) {
  testing_support::TempFolder tmp("outline_crash");
  const fs::path dir = tmp.path;
  fs::create_directories(dir / "tmp");
  ProjectStore store(dir / "projects");
  production::AssetLibrary library(dir / "projects", dir / "assets");
  const std::string pid = store.create_project("雨夜重逢", 60, 1);
  std::error_code ec;
  // On Linux this link names the running executable, so the child is the same build as the parent.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);

  auto start_server = [&]() -> std::pair<platform::Process, int> {
    // A port file left by the previous server would end the wait at once and hand back a dead
    // port. On the first start there is none, and the error code is ignored.
    fs::remove(dir / "port", ec);
    platform::SpawnOptions so;
    so.env = {{kServeDirVar, dir.string()}, {"TMPDIR", (dir / "tmp").string()}};
    so.discard_output = true;
    platform::Process p = platform::spawn({self.string(), "--gtest_filter=OutlineUploadServe.UntilKilled"}, so);
    // Waits up to 400 times 10 ms, about 4 seconds. After that the caller gets port -1, which its
    // assertion on the port turns into a failure.
    for (int i = 0; i < 400 && !fs::exists(dir / "port"); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(dir / "port")) return {std::move(p), -1};
    return {std::move(p), std::stoi(slurp(dir / "port"))};
  };
  auto body_of = [&](int n) {
    return multipart({{"file", "第" + std::to_string(n) + "集.txt", dump_stored(episode(n)), true}, {"mode", "", "append", false}},
                     kBoundary);
  };

  // Episode 0 stored whole, timed.
  auto [first, first_port] = start_server();
  ASSERT_GT(first_port, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const webtest::RawReply r0 =
      webtest::parse_reply([&] {
        webtest::Conn c(first_port);
        c.send_all(upload_request(pid, body_of(0)));
        return c.read_all();
      }());
  // The time spans connecting, sending and reading the whole reply. It scales the kill delays
  // below to the speed of the machine.
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(r0.status, 200) << r0.body;
  first.kill();
  // wait() returns once the child has ended, so nothing is still writing when the files are read
  // or the next server starts.
  first.wait();

  std::mt19937 rng(20240611);
  // Delays run from 0 to one and a half times the measured upload, but to at least 2000 µs: an
  // upload of 40,000 µs gives 0 to 60,000. Kills can therefore fall before, during and after the
  // writes.
  std::uniform_int_distribution<long> delay(0, std::max<long>(2000, static_cast<long>(took.count() * 3 / 2)));
  std::set<int> held = held_episodes(library, pid);
  ASSERT_EQ(held, std::set<int>{0});
  int completed = 0;
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    auto [server, port] = start_server();
    ASSERT_GT(port, 0);
    webtest::Conn c(port);
    ASSERT_TRUE(c.send_all(upload_request(pid, body_of(n))));
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    server.kill();
    server.wait();
    // A reply sent before the kill can still be read from the socket afterwards. The count is only
    // recorded at the end, since how many uploads finish depends on timing.
    if (webtest::parse_reply(c.read_all(200)).status == 200) ++completed;

    // Everything that was written parses.
    EXPECT_NO_THROW(parse_json(slurp(store.project_dir(pid) / "meta.json")));
    // A missing stage file is accepted, because reset_downstream() deletes such files and a kill
    // may fall before they are written again. A file that exists must be whole.
    for (const char* f : {"setup.json", "outline.json", "script.json", "assets_index.json"})
      if (fs::exists(store.project_dir(pid) / f)) {
        EXPECT_NO_THROW(parse_json(slurp(store.project_dir(pid) / f))) << f;
      }
    const Json meta = store.get_meta(pid);
    EXPECT_TRUE(meta.contains("stage_status"));
    // The earlier outline or the new one, never neither.
    const std::set<int> now = held_episodes(library, pid);
    EXPECT_FALSE(now.empty());
    // With {3} held and episode 4 uploading, {3}, {4} and {3, 4} pass, the last being a kill
    // between adding the new outline and removing the old. {2} would fail.
    for (int e : now) EXPECT_TRUE(held.count(e) || e == n) << "episode " << e;
    // The next round is measured against what is really held now. An empty result is not carried
    // over, so one failure does not spoil the later rounds.
    if (!now.empty()) held = now;
  }
  // The project still takes an upload.
  auto [last, last_port] = start_server();
  ASSERT_GT(last_port, 0);
  webtest::Conn c(last_port);
  c.send_all(upload_request(pid, body_of(99)));
  EXPECT_EQ(webtest::parse_reply(c.read_all()).status, 200);
  last.kill();
  last.wait();
  // Stricter than the loop: a finished upload must also clear away whatever the killed ones left,
  // so exactly one episode remains.
  EXPECT_EQ(held_episodes(library, pid), std::set<int>{99});
  RecordProperty("completed_before_kill", completed);
}

TEST(OutlineUploadConcurrency, TwoUploadsWhileOthersWriteTheMeta) {
  UploadServer s;
  constexpr int kRounds = 4, kWriters = 3, kKeys = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The threads spin on this flag until they have been created, so uploads and writers start
    // together instead of one after the other.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<Reply> replies(2);
    for (int u = 0; u < 2; ++u)
      threads.emplace_back([&, u] {
        while (!go) std::this_thread::yield();
        // Each thread writes its own slot of a vector sized beforehand, so no lock is needed, and
        // the slots are read after the joins. Round 3 sends episodes 6 and 7, so no episode number
        // returns in a later round.
        replies[u] = s.upload("u.txt", dump_stored(episode(round * 2 + u)), u == 0 ? "append" : "replace");
      });
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([&, w] {
        while (!go) std::this_thread::yield();
        for (int k = 0; k < kKeys; ++k)
          s.store.update_meta(s.pid, [&](Json& m) { m["w" + std::to_string(round) + "_" + std::to_string(w) + "_" + std::to_string(k)] = k; });
      });
    go = true;
    for (auto& t : threads) t.join();
    for (const Reply& r : replies) EXPECT_EQ(r.status, 200) << dump_stream(r.body);

    const Json meta = s.store.get_meta(s.pid);
    for (int w = 0; w < kWriters; ++w)
      for (int k = 0; k < kKeys; ++k)
        EXPECT_TRUE(meta.contains("w" + std::to_string(round) + "_" + std::to_string(w) + "_" + std::to_string(k)));
    // The history grows by two entries a round and is not cut by a "replace" upload: 2 after the
    // first round, 8 after the fourth.
    ASSERT_EQ(meta["outline_upload_history"].size(), static_cast<size_t>(2 * (round + 1)));
    std::set<std::string> fps;
    for (const Json& e : meta["outline_upload_history"]) fps.insert(e["fp"]);
    EXPECT_EQ(fps.size(), static_cast<size_t>(2 * (round + 1)));
    EXPECT_TRUE(meta.contains("continuity_rules"));
    // The reset sets later stages back to pending, so "confirmed" here shows that neither upload's
    // reset was left standing over the other's result.
    for (const char* st : {"setup", "outline", "script"}) EXPECT_EQ(meta["stage_status"][st], "confirmed");
    // Each upload removed only what was there before it: the last one's outline is kept.
    const std::set<int> held = held_episodes(s.library, s.pid);
    EXPECT_FALSE(held.empty());
    // One or both of this round's episodes may remain, depending on how the uploads interleave,
    // but none from an earlier round.
    for (int e : held) EXPECT_TRUE(e == round * 2 || e == round * 2 + 1) << e;
  }
}

}  // namespace
}  // namespace orvane::stages::upload_test
