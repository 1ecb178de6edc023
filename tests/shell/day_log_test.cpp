/*
 * Checks the daily log and the startup report by writing real files in a temporary folder and
 * reading the bytes back. The log tests install a tee over the process's stdout and stderr, write
 * through several routes, flush, then search the file of the day. Because that tee is shared by
 * the whole process, the fixture removes it after each test. The remaining cases cover clearing
 * out old logs by date and rewriting the startup report.
 */
#include "shell/day_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "test_util.h"

namespace orvane::shell {
namespace {

class DayLogTest : public ::testing::Test {
 protected:
  void TearDown() override { remove_tee(); }
  testing_support::TempFolder tmp_{"day_log_test"};
  fs::path dir_ = tmp_.path;
};

// Resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Turns a local calendar time into seconds since the epoch. struct tm counts years from 1900 and
// months from 0, so May 2025 becomes 125 and 4; tm_isdst = -1 lets mktime work out daylight saving
// for that date.
double local_ts(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

// Both streams, whoever writes them (our lines, C stdio, raw descriptors), land in the file.
TEST_F(DayLogTest, TeeKeepsBothStreamsFromEveryWriter) {
  setup_global_logging(dir_ / "logs");
  const fs::path path = day_log_path();
  ASSERT_EQ(path, dir_ / "logs" / day_log_name(now_ts()));
  log_line("[test] 标准输出一行");
  log_err_line("[test] 标准错误一行");
  std::printf("printf-out\n");
  std::fprintf(stderr, "fprintf-err\n");
  std::cerr << "cerr-line" << std::endl;
  // Raw writes bypass the stdio and iostream buffers, so these lines reach the file only if the
  // descriptors themselves are redirected.
  ASSERT_EQ(::write(2, "raw-fd2\n", 8), 8);
  ASSERT_EQ(::write(1, "raw-fd1\n", 8), 8);
  flush_output();
  const std::string log = read_file(path);
  for (const std::string& want : {std::string("[test] 标准输出一行\r\n"), std::string("[test] 标准错误一行\r\n"),
                                  std::string("printf-out\r\n"), std::string("fprintf-err\r\n"),
                                  std::string("cerr-line\r\n"), std::string("raw-fd2\r\n"),
                                  std::string("raw-fd1\r\n"),
                                  std::string("[client] ★ V") + ORVANE_VERSION + ": 全局日志系统已启动\r\n",
                                  std::string("[client] 日志文件: ")})
    EXPECT_NE(log.find(want), std::string::npos) << want;
  // rfind with position 0 can match only at the very start, so the banner must be the first bytes
  // of the file.
  EXPECT_EQ(log.rfind("\r\n" + std::string(60, '=') + "\r\n应用启动: ", 0), 0u);
}

// A line written in pieces stays whole even when the other stream writes in between; an
// unfinished last line still reaches the file on flush.
TEST_F(DayLogTest, LineWrittenInPiecesIsNotSplitByTheOtherStream) {
  setup_global_logging(dir_ / "logs");
  ASSERT_EQ(::write(2, "err-start", 9), 9);
  // let the reader take the first piece alone (flush_output would write it out as unfinished)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::write(1, "out-line\n", 9), 9);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::write(2, "-end\n", 5), 5);
  // Ten bytes without a newline: the flush must write them as they are, with no line ending added.
  ASSERT_EQ(::write(1, "no-newline", 10), 10);
  flush_output();
  const std::string log = read_file(day_log_path());
  EXPECT_NE(log.find("err-start-end\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("out-line\r\n"), std::string::npos) << log;
  EXPECT_TRUE(utf8::ends_with(log, "no-newline")) << log;
}

TEST_F(DayLogTest, SecondSetUpAppendsASecondBanner) {
  setup_global_logging(dir_ / "logs");
  log_line("first-run-line");
  // Taking the tee down and setting it up again on the same day stands for a restart, which must
  // append to the file.
  remove_tee();
  setup_global_logging(dir_ / "logs");
  log_line("second-run-line");
  flush_output();
  const std::string log = read_file(day_log_path());
  EXPECT_EQ(count(log, "应用启动: "), 2);
  EXPECT_LT(log.find("first-run-line"), log.find("second-run-line"));
  EXPECT_LT(log.rfind("应用启动: "), log.find("second-run-line"));
}

TEST_F(DayLogTest, FolderThatCannotBeMadeLeavesTheStreamsAlone) {
  // A regular file where a parent folder is needed makes creating the log folder fail.
  atomic_write(dir_ / "blocker", "x");
  setup_global_logging(dir_ / "blocker" / "logs");
  EXPECT_TRUE(day_log_path().empty());
}

TEST_F(DayLogTest, OldDayLogsAreDeletedByDate) {
  for (const char* name : {"app_20250508.log", "app_20250509.log", "app_20250515.log",
                           "app_backup.log", "app_20250101_old.log", "other_20200101.log"})
    atomic_write(dir_ / name, "x");
  // Seven days before 15 May 10:00 is 8 May 10:00. The 8th, counted from its midnight, lies before
  // that and goes; the 9th stays, as do names that are not exactly app_ plus eight digits.
  auto deleted = delete_old_day_logs(dir_, local_ts(2025, 5, 15, 10, 0, 0));
  EXPECT_EQ(deleted, std::vector<std::string>{"app_20250508.log"});
  for (const char* name : {"app_20250509.log", "app_20250515.log", "app_backup.log",
                           "app_20250101_old.log", "other_20200101.log"})
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  atomic_write(dir_ / "app_20250508.log", "x");
  // at midnight exactly the 8th is not yet strictly before the cutoff
  EXPECT_TRUE(delete_old_day_logs(dir_, local_ts(2025, 5, 15, 0, 0, 0)).empty());
}

}  // namespace
}  // namespace orvane::shell

#include "shell/startup_diag.h"

namespace orvane::shell {
namespace {

TEST(StartupDiagTest, ReportIsReplacedAtEveryStart) {
  testing_support::TempFolder tmp{"diag_test"};
  const fs::path dir = tmp.path;
  atomic_write(dir / "_startup_diag.log", "old report that is much longer than nothing at all\n");
  // The argument holds one backslash; the report must show it doubled, inside single quotes.
  log_startup_diagnostics(dir, dir / "orvane", {"/opt/x\\y/orvane", "--flag"}, false);
  const std::string r = read_file(dir / "_startup_diag.log");
  EXPECT_EQ(r.rfind("=== 启动诊断日志 ", 0), 0u);
  static const Regex header(R"(^=== 启动诊断日志 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})? ===\r\n)");
  EXPECT_TRUE(header.search(r)) << r.substr(0, 80);
  EXPECT_EQ(r.find("old report"), std::string::npos);
  EXPECT_NE(r.find("\r\nARGV: ['/opt/x\\\\y/orvane', '--flag']\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\nfrozen: False\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\n\r\n=== 模块加载状态 ===\r\n"), std::string::npos);
  EXPECT_NE(r.find("  [MISS] update_public_key.pem 不存在！"), std::string::npos);
  EXPECT_TRUE(utf8::ends_with(r, "=== 诊断完成 ===\r\n"));
}

// Must return normally without creating the folder or the report.
TEST(StartupDiagTest, FolderThatCannotBeWrittenGivesNoReport) {
  log_startup_diagnostics("/nonexistent-folder-for-diag", "/x", {}, true);
  EXPECT_FALSE(fs::exists("/nonexistent-folder-for-diag/_startup_diag.log"));
}

}  // namespace
}  // namespace orvane::shell
