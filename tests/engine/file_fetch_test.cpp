// The one fetch against the engine stand-in: what each answer or fault ends as (done, passing,
// lasting, stopped), the target untouched and no temporary left by a failure (nor the caller's
// own temporary, fetched into in place), an over-cap answer read no further than its cap, and a
// full disk told as such.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "engine/comfyui_transport.h"
#include "engine/file_fetch.h"
#include "fake_engine/fake_engine.h"
#include "test_util.h"

namespace orvane::engine {
namespace {

using namespace std::chrono_literals;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

// A file on a disk without room: every write answers ENOSPC.
class FullDisk : public FetchFile {
 public:
  int write(const char*, size_t) override { return ENOSPC; }
  int finish() override { return 0; }
};

class FileFetch : public ::testing::Test {
 protected:
  FileFetch() {
    fake::Options o;
    o.root = tmp.path / "engine";
    engine = std::make_unique<fake::FakeEngine>(o);
    fs::create_directories(tmp.path / "out");
    spit(engine->output_dir() / "a.png", body);
  }
  static FetchRequest request(const std::string& url) {
    FetchRequest r;
    r.url = url;
    return r;
  }
  std::string view_url() const { return engine->base_url() + "/view?filename=a.png&type=output"; }
  fake::HttpFault view_fault() const {
    fake::HttpFault f;
    f.method = "GET";
    f.path = "/view";
    f.status = 0;
    f.times = -1;
    return f;
  }
  // What the folder of the target holds.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path / "out")) out.push_back(e.path().filename().string());
    return out;
  }

  TempFolder tmp{"file_fetch"};
  std::unique_ptr<fake::FakeEngine> engine;
  const std::string body = std::string(300000, 'b');
  const fs::path target = tmp.path / "out" / "a.png";
};

TEST_F(FileFetch, AWholeAnswerTakesTheTargetsPlace) {
  spit(target, "old");
  std::string seen;  // what the check reads, while the file is synced
  const FetchOutcome got = fetch_to_file(request(view_url()), target, FetchLimits{}, [&](const fs::path& part) {
    seen = slurp(part);
    return std::optional<std::string>();
  });
  EXPECT_EQ(seen, body);
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.bytes, body.size());
  EXPECT_EQ(got.declared, body.size());
  EXPECT_EQ(slurp(target), body);
  EXPECT_EQ(files(), std::vector<std::string>{"a.png"});

  // A temporary of the caller's own is written itself, with no other beside it.
  fs::remove(target);
  const fs::path own = tmp.path / "out" / ".a.png.part";
  const FetchOutcome in_place = fetch_to_file(request(view_url()), own, FetchLimits{}, {}, true);
  ASSERT_TRUE(in_place.ok()) << in_place.error;
  EXPECT_EQ(slurp(own), body);
  EXPECT_EQ(files(), std::vector<std::string>{".a.png.part"});
}

// A check that fails in its own way raises to the caller, the target untouched and nothing left.
TEST_F(FileFetch, ACheckThatRaisesLeavesNothing) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place);
    spit(target, "old");
    const fs::path into = in_place ? tmp.path / "out" / ".a.png.part" : target;
    const FetchCheck raises = [](const fs::path&) -> std::optional<std::string> {
      throw std::runtime_error("解码器出错");
    };
    EXPECT_THROW(fetch_to_file(request(view_url()), into, FetchLimits{}, raises, in_place), std::runtime_error);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
  }
}

// Each fault ends as what it is; the target keeps its old content and nothing else is left.
TEST_F(FileFetch, EachFailureSaysWhetherItPassesOrLasts) {
  struct Case {
    const char* name;
    std::function<void(fake::HttpFault&, FetchLimits&, FetchRequest&, FetchCheck&)> set;
    FetchEnd end;
    FetchFault fault;
  };
  const std::vector<Case> cases = {
      {"5xx", [](fake::HttpFault& f, FetchLimits&, FetchRequest&, FetchCheck&) { f.status = 503; }, FetchEnd::Passing,
       FetchFault::Status},
      {"4xx", [](fake::HttpFault& f, FetchLimits&, FetchRequest&, FetchCheck&) { f.status = 404; }, FetchEnd::Lasting,
       FetchFault::Status},
      {"cut body", [](fake::HttpFault& f, FetchLimits&, FetchRequest&, FetchCheck&) { f.cut = fake::Cut::Half; },
       FetchEnd::Passing, FetchFault::Short},
      {"reset", [](fake::HttpFault& f, FetchLimits&, FetchRequest&, FetchCheck&) { f.cut = fake::Cut::Reset; },
       FetchEnd::Passing, FetchFault::Cut},
      {"no answer in time",
       [](fake::HttpFault& f, FetchLimits& l, FetchRequest&, FetchCheck&) {
         f.delay = 3000ms;
         l.timeout = 0.4;
       },
       FetchEnd::Passing, FetchFault::Timeout},
      {"under the floor rate",
       [](fake::HttpFault& f, FetchLimits& l, FetchRequest&, FetchCheck&) {
         f.trickle = 50ms;
         l.floor_rate = 1000;
         l.rate_window = 0.3;
       },
       FetchEnd::Passing, FetchFault::Slow},
      {"past the deadline",
       [](fake::HttpFault& f, FetchLimits& l, FetchRequest&, FetchCheck&) {
         f.trickle = 50ms;
         l.deadline = 0.3;
         l.floor_rate = 0;
       },
       FetchEnd::Passing, FetchFault::Deadline},
      {"declared over the cap",
       [](fake::HttpFault& f, FetchLimits&, FetchRequest&, FetchCheck&) { f.endless = true; }, FetchEnd::Lasting,
       FetchFault::OverCap},
      {"another length than known",
       [](fake::HttpFault&, FetchLimits&, FetchRequest& r, FetchCheck&) { r.length = 2569; }, FetchEnd::Passing,
       FetchFault::Foreign},
      {"refused by the check",
       [](fake::HttpFault&, FetchLimits&, FetchRequest&, FetchCheck& c) {
         c = [](const fs::path&) { return std::optional<std::string>("不是图片"); };
       },
       FetchEnd::Lasting, FetchFault::Content},
      {"disk full",
       [](fake::HttpFault&, FetchLimits& l, FetchRequest&, FetchCheck&) {
         l.open_file = [](const fs::path&, int&) { return std::make_unique<FullDisk>(); };
       },
       FetchEnd::Lasting, FetchFault::Write},
      {"stopped",
       [](fake::HttpFault& f, FetchLimits&, FetchRequest& r, FetchCheck&) {
         f.trickle = 50ms;
         auto start = std::chrono::steady_clock::now();
         r.stop = [start] { return std::chrono::steady_clock::now() - start > 300ms; };
       },
       FetchEnd::Stopped, FetchFault::Stopped},
  };
  for (const Case& c : cases)
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", into a temporary of the caller's" : ""));
      spit(target, "old");
      engine->clear_http_faults();
      fake::HttpFault f = view_fault();
      FetchLimits limits;
      FetchRequest req = request(view_url());
      FetchCheck check;
      c.set(f, limits, req, check);
      engine->add_http_fault(f);
      const fs::path into = in_place ? tmp.path / "out" / ".a.png.part" : target;
      const FetchOutcome got = fetch_to_file(req, into, limits, check, in_place);
      EXPECT_EQ(got.end, c.end) << got.error;
      EXPECT_EQ(got.fault, c.fault) << got.error;
      EXPECT_FALSE(got.error.empty());
      EXPECT_EQ(slurp(target), "old");
      EXPECT_EQ(files(), std::vector<std::string>{"a.png"}) << "nothing is left beside it";
    }
}

TEST_F(FileFetch, ARefusedConnectionPasses) {
  engine->go_offline();
  const FetchOutcome got = fetch_to_file(request(view_url()), target, FetchLimits{});
  EXPECT_EQ(got.end, FetchEnd::Passing) << got.error;
  EXPECT_EQ(got.fault, FetchFault::Connect);
  EXPECT_TRUE(files().empty());
}

// A full disk is named as such, whatever else the write says.
TEST_F(FileFetch, AFullDiskIsToldApartFromOtherWriteFailures) {
  for (int err : {ENOSPC, EDQUOT, EACCES, EROFS}) {
    SCOPED_TRACE(err);
    FetchLimits limits;
    limits.open_file = [err](const fs::path&, int& e) -> std::unique_ptr<FetchFile> {
      e = err;
      return nullptr;
    };
    const FetchOutcome got = fetch_to_file(request(view_url()), target, limits);
    EXPECT_EQ(got.end, FetchEnd::Lasting);
    EXPECT_EQ(got.fault, FetchFault::Write);
    EXPECT_EQ(got.os_error, err);
    EXPECT_EQ(disk_full(got.os_error), err == ENOSPC || err == EDQUOT);
    EXPECT_TRUE(files().empty());
  }
}

// An endless body without a length is read up to the cap once and no further.
TEST_F(FileFetch, AnUndeclaredEndlessBodyIsReadOnlyToTheCap) {
  fake::HttpFault f = view_fault();
  f.endless = true;
  f.undeclared = true;
  engine->add_http_fault(f);
  FetchLimits limits;
  limits.max_bytes = 1 << 20;
  const FetchOutcome got = fetch_to_file(request(view_url()), target, limits);
  EXPECT_EQ(got.end, FetchEnd::Lasting) << got.error;
  EXPECT_EQ(got.fault, FetchFault::OverCap);
  EXPECT_FALSE(got.declared);
  EXPECT_LE(got.bytes, limits.max_bytes);
  EXPECT_EQ(engine->requests_to("/view").size(), 1u);
  EXPECT_TRUE(files().empty());
}

// The thread's stop scope ends a fetch as the request's own stop does.
TEST_F(FileFetch, TheThreadsStopScopeEndsAFetch) {
  fake::HttpFault f = view_fault();
  f.trickle = 50ms;
  engine->add_http_fault(f);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  FetchOutcome got;
  {
    TransportStopScope scope([&] { return stop.load(); });
    got = fetch_to_file(request(view_url()), target, FetchLimits{});
  }
  stopper.join();
  EXPECT_EQ(got.end, FetchEnd::Stopped) << got.error;
  EXPECT_TRUE(files().empty());
}

TEST_F(FileFetch, AnAddressThatIsNotHttpLasts) {
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", ""}) {
    SCOPED_TRACE(url);
    const FetchOutcome got = fetch_to_file(request(url), target, FetchLimits{});
    EXPECT_EQ(got.end, FetchEnd::Lasting);
    EXPECT_EQ(got.fault, FetchFault::Address);
  }
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace orvane::engine
