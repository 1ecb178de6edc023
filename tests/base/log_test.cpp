/*
 * Checks the line logger, its tee and the tree of named loggers by what reaches descriptors 1 and
 * 2. The fixture points both at files in a temporary folder and sets a tee that records each text
 * with a mark for its stream; a test then logs and compares files and record. Loggers outlive a
 * test, so the tests use logger names of their own. The level test writes nothing and runs without
 * the fixture.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log_handler.h"
#include "test_util.h"

namespace orvane {
namespace {

// Standard output and error go to files for the test; the tee records what it is given.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Text still buffered belongs to the old targets; unflushed, it would turn up in the capture
    // files.
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    redirect(1, dir_ / "out");
    redirect(2, dir_ / "err");
    set_tee([this](std::string_view text, bool is_err) {
      std::lock_guard<std::mutex> lock(mu_);
      tee_.push_back((is_err ? "E:" : "O:") + std::string(text));
    });
  }
  void TearDown() override {
    // The tee holds a pointer to this fixture, so it goes before the members die. The flush must
    // precede dup2, or buffered text would land on the restored streams.
    set_tee(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
  }
  static void redirect(int fd, const std::filesystem::path& p) {
    int f = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(f, fd);
    ::close(f);
  }
  std::string out() { return read_file(dir_ / "out"); }
  std::string err() { return read_file(dir_ / "err"); }

  testing_support::TempFolder tmp_{"log_test"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::filesystem::path dir_ = tmp_.path;
  int saved_out_ = -1, saved_err_ = -1;
  std::mutex mu_;
  std::vector<std::string> tee_;
};

TEST_F(LogCapture, LinesFromThreadsStayWholeAndTeeKeepsOrder) {
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Thread 0 pads with 200 times 'a', thread 7 with 291 times 'h', so a line mixed from two
      // threads fails the suffix check below.
      std::string pad(200 + t * 13, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        log_line("[t" + std::to_string(t) + "] 第" + std::to_string(i) + "行 " + pad);
    });
  for (auto& th : threads) th.join();

  std::istringstream in(out());
  std::string line;
  std::vector<std::string> file_lines;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.substr(0, 2), "[t") << line.substr(0, 40);
    // One digit is enough while kThreads is at most 10.
    int t = line[2] - '0';
    std::string pad(200 + t * 13, static_cast<char>('a' + t));
    ASSERT_TRUE(line.size() > pad.size() && line.compare(line.size() - pad.size(), pad.size(), pad) == 0)
        << line.substr(0, 40);
    file_lines.push_back("O:" + line + "\n");
  }
  EXPECT_EQ(file_lines.size(), static_cast<size_t>(kThreads * kLines));
  // Order counts too: the tee must be given lines in the order the file got them. No lock is
  // needed once the writers are joined.
  EXPECT_EQ(file_lines, tee_);
}

TEST_F(LogCapture, ErrLineGoesToStandardError) {
  log_err_line("[x] 出错了");
  log_line("[x] 正常");
  EXPECT_EQ(err(), "[x] 出错了\n");
  EXPECT_EQ(out(), "[x] 正常\n");
  EXPECT_EQ(tee_, (std::vector<std::string>{"E:[x] 出错了\n", "O:[x] 正常\n"}));
}

TEST_F(LogCapture, TeeThatPrintsDoesNotLoop) {
  set_tee([this](std::string_view text, bool) {
    // The newline is cut because log_line adds one. The nested line reaches the file but must not
    // come back to the tee, so tee_ ends with "a\n" alone.
    log_line("copy of " + std::string(text.substr(0, text.size() - 1)));
    std::lock_guard<std::mutex> lock(mu_);
    tee_.emplace_back(text);
  });
  std::thread([] { log_line("a"); }).join();
  EXPECT_EQ(out(), "a\ncopy of a\n");
  EXPECT_EQ(tee_, (std::vector<std::string>{"a\n"}));
}

TEST_F(LogCapture, LastResortWritesBareMessageAtWarningAndAbove) {
  Logger& lg = get_logger("logtest_lr.sub");
  lg.debug("d");
  lg.info("i");
  lg.warning("警告内容");
  lg.error("e");
  EXPECT_EQ(err(), "警告内容\ne\n");
  EXPECT_EQ(out(), "");
}

TEST_F(LogCapture, HandlerOnParentFormatsChildRecords) {
  set_log_handler("logtest_app", [](LogLevel lv, const std::string& name, std::string_view msg) {
    return "[" + std::string(log_level_name(lv)) + "] " + name + ": " + std::string(msg);
  });
  Logger& cloud = get_logger("logtest_app.cloud");
  cloud.set_level(LogLevel::INFO);
  cloud.debug("dropped");
  cloud.info("上传完成");
  get_logger("logtest_other").info("no handler, below warning");
  get_logger("logtest_other").warning("bare");
  // The handler would otherwise outlive this test. Without it, the next info passes cloud's own
  // INFO level but is still dropped, as the bare fallback starts at warning.
  set_log_handler("logtest_app", nullptr);
  cloud.info("after removal: below warning, dropped");
  EXPECT_EQ(err(), "[INFO] logtest_app.cloud: 上传完成\nbare\n");
}

struct LevelCase {
  std::vector<std::pair<std::string, LogLevel>> set;
  std::string name;
  LogLevel expected;
};

TEST(Logger, EffectiveLevelWalksToFirstSetAncestor) {
  // names are unique to this test: loggers live for the process
  std::vector<LevelCase> cases = {
      {{}, "lv0.a.b", LogLevel::WARNING},
      {{{"lv1", LogLevel::DEBUG}}, "lv1.a.b", LogLevel::DEBUG},
      {{{"lv2", LogLevel::DEBUG}, {"lv2.a", LogLevel::ERROR}}, "lv2.a.b", LogLevel::ERROR},
      {{{"lv3.a.b", LogLevel::INFO}, {"lv3", LogLevel::ERROR}}, "lv3.a.b", LogLevel::INFO},
      {{{"lv4.a", LogLevel::INFO}}, "lv4.ab", LogLevel::WARNING},  // "lv4.a" is no parent
  };
  for (const auto& c : cases) {
    // Levels are set in the listed order. In the lv3 case the logger's own INFO wins although its
    // ancestor is set to ERROR afterwards.
    for (const auto& [n, lv] : c.set) get_logger(n).set_level(lv);
    EXPECT_EQ(get_logger(c.name).effective_level(), c.expected) << c.name;
  }
  EXPECT_EQ(get_logger("").effective_level(), LogLevel::WARNING);
  EXPECT_EQ(&get_logger("lv1.a"), &get_logger("lv1.a"));
  EXPECT_EQ(get_logger("lv1.a").name(), "lv1.a");
  // Relies on the loop above: lv2.a.b inherits ERROR from lv2.a, so CRITICAL passes and WARNING
  // does not.
  EXPECT_TRUE(get_logger("lv2.a.b").enabled_for(LogLevel::CRITICAL));
  EXPECT_FALSE(get_logger("lv2.a.b").enabled_for(LogLevel::WARNING));
}

}  // namespace
}  // namespace orvane
