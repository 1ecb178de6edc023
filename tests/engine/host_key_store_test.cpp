// Pinned host keys: entries per host and port, concurrent pins, a damaged file kept aside,
// and a writer killed while it pins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "base/json.h"
#include "engine/host_key_store.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::engine;
namespace sfs = std::filesystem;
using testing_support::slurp;
using testing_support::TempFolder;

namespace {

HostKey key_of(const std::string& seed) {
  return {"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAA" + seed, "SHA256:" + seed};
}

TEST(HostKeyStore, EntriesPerHostAndPort) {
  TempFolder tmp("pins");
  HostKeyStore store(tmp.path / "sub" / "cloud_known_hosts.json");
  EXPECT_FALSE(store.find("gpu.example", 22));
  store.pin("gpu.example", 22, key_of("a"));
  store.pin("gpu.example", 2222, key_of("b"));
  store.pin(" gpu.example", 22, key_of("c"));  // the host text as given
  EXPECT_EQ(store.find("gpu.example", 22)->fingerprint, "SHA256:a");
  EXPECT_EQ(store.find("gpu.example", 2222)->fingerprint, "SHA256:b");
  EXPECT_EQ(store.find(" gpu.example", 22)->fingerprint, "SHA256:c");
  store.pin("gpu.example", 22, key_of("d"));
  EXPECT_EQ(store.find("gpu.example", 22)->key, key_of("d").key);

  const Json on_disk = parse_json(slurp(store.file()));
  EXPECT_EQ(on_disk.size(), 3u);
  EXPECT_EQ(on_disk["[gpu.example]:2222"], (Json{{"type", "ssh-ed25519"}, {"key", key_of("b").key},
                                                  {"fingerprint", "SHA256:b"}}));
}

TEST(HostKeyStore, EightThreadsPinningKeepEveryEntry) {
  TempFolder tmp("pins_threads");
  HostKeyStore store(tmp.path / "cloud_known_hosts.json");
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) store.pin("host" + std::to_string(t), 1000 + i, key_of(std::to_string(t * 100 + i)));
    });
  for (auto& th : threads) th.join();
  const Json on_disk = parse_json(slurp(store.file()));
  EXPECT_EQ(on_disk.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(store.find("host" + std::to_string(t), 1000 + i)->fingerprint, "SHA256:" + std::to_string(t * 100 + i));
}

TEST(HostKeyStore, DamagedFileCountsAsEmptyAndIsKeptAside) {
  TempFolder tmp("pins_damaged");
  const sfs::path file = tmp.path / "cloud_known_hosts.json";
  testing_support::spit(file, "{\"[a]:22\": {\"type\": ");
  HostKeyStore store(file);
  EXPECT_FALSE(store.find("a", 22));
  store.pin("b", 22, key_of("b"));
  EXPECT_EQ(parse_json(slurp(file)).size(), 1u);
  int aside = 0;
  for (const auto& e : sfs::directory_iterator(tmp.path))
    if (e.path().filename().string().rfind("cloud_known_hosts.json.damaged-", 0) == 0) {
      ++aside;
      EXPECT_EQ(slurp(e.path()), "{\"[a]:22\": {\"type\": ");
    }
  EXPECT_EQ(aside, 1);
}

TEST(HostKeyStore, WriterKilledWhilePinningLeavesAFileThatParses) {
  TempFolder tmp("pins_kill");
  const sfs::path file = tmp.path / "cloud_known_hosts.json";
  {
    HostKeyStore seed(file);
    for (int i = 0; i < 200; ++i) seed.pin("seed", i, key_of("seed" + std::to_string(i)));
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HostKeyStore store(file);
      for (int i = 0;; ++i) store.pin("writer" + std::to_string(round), i % 50, key_of(std::to_string(i)));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 30000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const Json on_disk = parse_json(slurp(file));
    ASSERT_TRUE(on_disk.is_object());
    EXPECT_EQ(HostKeyStore(file).find("seed", 199)->fingerprint, "SHA256:seed199");
  }
}

}  // namespace
