/*
 * Writes events to per-project log files in a temporary folder and reads them back through
 * IssueLog. The tests fix the format of a record, the newest-first listing with its level filter
 * and limit, and the handling of line breaks and broken UTF-8. They also cover refused project
 * ids, a failed write and appends from several threads. Records are written through the class and
 * checked either in the raw file or through the listing, whose lines keep their line ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/issue_log.h"
#include "base/json.h"
#include "base/log.h"
#include "log_capture.h"
#include "test_util.h"
#include "base/regex.h"

using namespace orvane;
namespace sfs = std::filesystem;

namespace {

using testing_support::slurp;

// The projects folder is only named here, not created, so the first event has to make the whole
// path. Tests that place files there themselves create it first.
class IssueLogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path;
    projects = root / "projects";
    log = std::make_unique<IssueLog>(projects);
  }
  sfs::path file(const std::string& pid) { return projects / pid / "issues.log"; }
  std::string printed() { return capture.text(); }
  // The message part of each listed line.
  std::vector<std::string> messages(const std::vector<std::string>& lines) {
    // Steps over three "] " marks, the ends of the time, level and source fields, and returns the
    // rest. "[time] [INFO] [stages] e1" gives "e1", and a later "] " inside the message is left
    // alone. A line with fewer than three marks comes back whole.
    std::vector<std::string> out;
    for (const auto& l : lines) {
      size_t pos = 0;
      for (int i = 0; i < 3 && pos != std::string::npos; ++i) pos = l.find("] ", pos ? pos + 2 : 0);
      out.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
    }
    return out;
  }

  testing_support::TempFolder tmp{"issue_log_test"};
  testing_support::LogCapture capture;
  sfs::path root, projects;
  std::unique_ptr<IssueLog> log;
};

const char* kPid = "20260719_0a1b2c3d";

TEST_F(IssueLogFolder, FirstEventCreatesFolderAndOneRecordLine) {
  ASSERT_TRUE(log->log_issue(kPid, "WARNING", "pipeline", "资产缺失，已自动补注册"));
  const std::string text = slurp(file(kPid));
  Regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[WARNING\] \[pipeline\] 资产缺失，已自动补注册\n)");
  EXPECT_TRUE(line.fullmatch(text)) << text;
  EXPECT_EQ(printed(), "");
}

TEST_F(IssueLogFolder, DetailsAreOneLineOfJsonWhenGiven) {
  struct Case { Json extra; std::string suffix; } cases[] = {
      {nullptr, "] m\n"},
      {Json::object(), "] m\n"},
      {Json{{"stage", "outline"}, {"名称", "角色"}, {"n", {1, 2}}},
       "] m | extra: {\"stage\": \"outline\", \"名称\": \"角色\", \"n\": [1, 2]}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(log->clear_issues(kPid));
    EXPECT_TRUE(log->log_issue(kPid, "INFO", "stages", "m", c.extra));
    const std::string text = slurp(file(kPid));
    ASSERT_GE(text.size(), c.suffix.size());
    EXPECT_EQ(text.substr(text.size() - c.suffix.size()), c.suffix) << c.extra.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

TEST_F(IssueLogFolder, ListingIsNewestFirstWithLimit) {
  // There are more events than the default limit of 100, so the listing runs from e149 down to
  // e50.
  for (int i = 0; i < 150; ++i) log->log_issue(kPid, "INFO", "stages", "e" + std::to_string(i));
  auto lines = log->list_issues(kPid);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(messages({lines.front()})[0], "e149\n");
  EXPECT_EQ(messages({lines.back()})[0], "e50\n");

  // A negative limit counts from the end of the newest-first list: -1 drops just the oldest, e0,
  // and leaves 149, while -200 goes past the start and leaves nothing. No limit at all gives the
  // full 150.
  struct Case { std::optional<long> limit; size_t size; std::string first, last; } cases[] = {
      {0, 0, "", ""},
      {2, 2, "e149\n", "e148\n"},
      {-1, 149, "e149\n", "e1\n"},
      {-200, 0, "", ""},
      {std::nullopt, 150, "e149\n", "e0\n"},
      {1000, 150, "e149\n", "e0\n"},
  };
  for (const auto& c : cases) {
    auto got = log->list_issues(kPid, std::nullopt, c.limit);
    ASSERT_EQ(got.size(), c.size) << (c.limit ? *c.limit : -9999);
    // Calling front() or back() on an empty vector is undefined, so the cases that expect nothing
    // stop at the size check.
    if (c.size) {
      EXPECT_EQ(messages(got).front(), c.first);
      EXPECT_EQ(messages(got).back(), c.last);
    }
  }
}

TEST_F(IssueLogFolder, LevelFilterMatchesTheBracketedWord) {
  log->log_issue(kPid, "ERROR", "stages", "old error 1");
  log->log_issue(kPid, "ERROR", "stages", "old error 2");
  log->log_issue(kPid, "ERROR", "stages", "error 3");
  log->log_issue(kPid, "error", "stages", "lower case");
  log->log_issue(kPid, "WARNING", "stages", "warn");
  log->log_issue(kPid, "INFO", "stages", "says [ERROR] inside");
  auto got = log->list_issues(kPid, std::string("ERROR"), 2);
  // The filter looks for "[ERROR]" anywhere in the line, so the INFO event that quotes it matches
  // too, while the lower-case level does not. The limit counts matches: taking the two newest
  // lines first would have left only one of these.
  EXPECT_EQ(messages(got), (std::vector<std::string>{"says [ERROR] inside\n", "error 3\n"}));
  EXPECT_EQ(log->list_issues(kPid, std::string("ERROR"), 10).size(), 4u);
  EXPECT_EQ(log->list_issues(kPid, std::string(""), 10).size(), 6u);
  EXPECT_EQ(log->list_issues(kPid, std::string("CRITICAL")).size(), 0u);
}

TEST_F(IssueLogFolder, MessageWithLineBreaksStaysOneRecord) {
  // Each break is stored as a backslash and a letter, because a real one would split the event
  // into several records when read.
  log->log_issue(kPid, "ERROR", "stages", "first\nsecond\r\nthird\rfourth");
  auto lines = log->list_issues(kPid);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(messages(lines)[0], "first\\nsecond\\r\\nthird\\rfourth\n");
}

// Bytes that are not UTF-8 in one event must not make the whole log unreadable.
TEST_F(IssueLogFolder, BadBytesInAnEventKeepTheLogReadable) {
  log->log_issue(kPid, "INFO", "stages", "before");
  // Each of these bytes is invalid UTF-8 where it stands, and each becomes one U+FFFD in the file,
  // in the level and source as well as in the message.
  EXPECT_TRUE(log->log_issue(kPid, "ERR\xff", "m\xc3", "bad \xfe\xff end"));
  log->log_issue(kPid, "INFO", "stages", "after");
  auto lines = log->list_issues(kPid);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(messages(lines),
            (std::vector<std::string>{"after\n", "bad \uFFFD\uFFFD end\n", "before\n"}));
  EXPECT_NE(lines[1].find("[ERR\uFFFD] [m\uFFFD]"), std::string::npos) << lines[1];
}

TEST_F(IssueLogFolder, ReadingAcceptsEveryLineEndAndRefusesBadUtf8) {
  sfs::create_directories(projects / kPid);
  // CRLF counts as one line end and a lone CR as another, both listed as "\n". The last line had
  // no end and gets none.
  std::ofstream(file(kPid), std::ios::binary) << "a\r\nb\rc\nd";
  EXPECT_EQ(log->list_issues(kPid), (std::vector<std::string>{"d", "c\n", "b\n", "a\n"}));
  // One undecodable line empties the whole listing, including the valid record before it. That is
  // why bad bytes have to be replaced when an event is written.
  std::ofstream(file(kPid), std::ios::binary) << "[x] [ERROR] ok\n\xff\xfe\n";
  EXPECT_TRUE(log->list_issues(kPid).empty());
  EXPECT_EQ(printed(), "");
}

TEST_F(IssueLogFolder, ClearDeletesTheFileOnly) {
  EXPECT_TRUE(log->clear_issues(kPid));  // no log yet
  EXPECT_TRUE(log->list_issues(kPid).empty());
  log->log_issue(kPid, "INFO", "m", "one");
  log->log_issue(kPid, "INFO", "m", "two");
  EXPECT_TRUE(log->clear_issues(kPid));
  EXPECT_FALSE(sfs::exists(file(kPid)));
  EXPECT_TRUE(sfs::is_directory(projects / kPid));
  EXPECT_TRUE(log->list_issues(kPid).empty());
  log->log_issue(kPid, "INFO", "m", "three");
  EXPECT_EQ(messages(log->list_issues(kPid)), std::vector<std::string>{"three\n"});
}

TEST_F(IssueLogFolder, UnsafeProjectIdsAreRefused) {
  sfs::create_directories(projects);
  // This is the file that the id ".." would reach, as projects/../issues.log. Its unchanged
  // content at the end shows that nothing was appended or deleted there.
  std::ofstream(root / "issues.log") << "outside\n";
  for (const std::string& pid :
       {std::string(".."), std::string("."), std::string(""), std::string("a\\b"),
        std::string("a/b"), std::string("../x"), std::string("c:x"), std::string("a\nb"),
        std::string("a\x01" "b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(log->log_issue(pid, "ERROR", "m", "x")) << pid;
    EXPECT_TRUE(log->list_issues(pid).empty()) << pid;
    EXPECT_FALSE(log->clear_issues(pid)) << pid;
  }
  EXPECT_EQ(slurp(root / "issues.log"), "outside\n");
  // The ids "" and "." would put a log directly into this folder, so it must still be empty.
  EXPECT_TRUE(sfs::is_empty(projects));
  EXPECT_EQ(printed(), "");
}

TEST_F(IssueLogFolder, WriteFailureIsPrintedAndSwallowed) {
  sfs::create_directories(projects);
  // A plain file with the project's name makes it impossible to create the folder.
  std::ofstream(projects / kPid) << "a file where the folder should be";
  EXPECT_FALSE(log->log_issue(kPid, "ERROR", "m", "x"));
  // Only the start of the text is compared, since the reason after it depends on the system.
  EXPECT_EQ(printed().rfind("[issues_logger] 记录失败: ", 0), 0u) << printed();
  EXPECT_TRUE(log->list_issues(kPid).empty());
}

TEST_F(IssueLogFolder, ConcurrentAppendsDoNotInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Even and odd threads write to different projects, so four threads compete for each file with
    // 50 records apiece.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i)
        log->log_issue(t % 2 ? kPid : "20260719_ffffffff", "INFO", "t" + std::to_string(t),
                       std::string(200, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  // The back-reference asks for the same letter 200 times, so a record with another thread's text
  // mixed in does not match.
  Regex line(R"(\[[0-9: -]{19}\] \[INFO\] \[t(\d)\] ([a-h])\2{199}\n)");
  size_t total = 0;
  for (const char* pid : {kPid, "20260719_ffffffff"}) {
    auto lines = log->list_issues(pid, std::nullopt, std::nullopt);
    total += lines.size();
    for (const auto& l : lines) {
      auto m = line.fullmatch(l);
      ASSERT_TRUE(m) << l;
      // The letter must belong to the thread named in the source field: t3 writes only "d".
      EXPECT_EQ(m->group(2)[0] - 'a', std::stoi(m->group(1)));
    }
  }
  EXPECT_EQ(total, 400u);
}

}  // namespace
