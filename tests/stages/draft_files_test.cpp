/*
 * Checks how a stage's draft and its review record are stored as JSON files in the project folder
 * and read back. save_draft writes both files, load_draft and load_review read one each, and the
 * tests compare the stored text, the answers for absent files and the errors for bad names or
 * damaged content. The last two tests set a busy writer against a kill and against parallel
 * readers, using two big records so that a partial or mixed file matches neither. All of them work
 * in a project the fixture creates, because saving does not create the folder.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stages/stages_fixture.h"

namespace orvane::stages::testing {
namespace {

using testing_support::slurp;
using testing_support::spit;
namespace fs = std::filesystem;

// The draft files alone over the project store.
class StageDrafts : public StageTest {
 protected:
  // Refers to the base class's store, which is constructed before this member.
  DraftFiles drafts{store};
  std::string pid = project();
};

TEST_F(StageDrafts, FilesAreWrittenInTheStoredForm) {
  const Json data = {{"title", "雨夜重逢"}, {"shots", {1, {{"台词", Json::array()}}}}, {"extra", Json::object()}};
  drafts.save_draft(pid, "outline", data, {"第2幕过短"}, passing_review(), {"已补齐结尾"});
  // The stored form has a two-space indent, keys in the order they were inserted, Chinese text
  // unescaped, empty containers as [] and {}, and no line break at the end.
  EXPECT_EQ(slurp(file(pid, ".outline_draft.json")),
            "{\n"
            "  \"title\": \"雨夜重逢\",\n"
            "  \"shots\": [\n"
            "    1,\n"
            "    {\n"
            "      \"台词\": []\n"
            "    }\n"
            "  ],\n"
            "  \"extra\": {}\n"
            "}");
  // The three arguments after the data become rule_issues, review and fixed_issues, in that order.
  EXPECT_EQ(slurp(file(pid, ".outline_review.json")),
            "{\n"
            "  \"rule_issues\": [\n"
            "    \"第2幕过短\"\n"
            "  ],\n"
            "  \"review\": {\n"
            "    \"pass\": true,\n"
            "    \"issues\": [],\n"
            "    \"suggestions\": []\n"
            "  },\n"
            "  \"fixed_issues\": [\n"
            "    \"已补齐结尾\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(drafts.load_draft(pid, "outline"), data);
}

TEST_F(StageDrafts, TheFilesAreTheOnesTheStoreNames) {
  drafts.save_draft(pid, "script", {{"v", 1}}, {"a"}, passing_review());
  // Saving is checked against the store's paths here; below, a file put at such a path by hand
  // must be picked up by loading.
  EXPECT_EQ(parse_json(slurp(store.draft_path(pid, "script"))), Json({{"v", 1}}));
  EXPECT_EQ(parse_json(slurp(store.review_path(pid, "script")))["rule_issues"], Json::array({"a"}));
  spit(store.draft_path(pid, "outline"), R"({"v": 2})");
  EXPECT_EQ(drafts.load_draft(pid, "outline"), Json({{"v", 2}}));
}

TEST_F(StageDrafts, SavingAgainReplacesBothFiles) {
  // The first save fills every member, so anything left over from it would show up after the
  // second.
  drafts.save_draft(pid, "script", {{"v", 1}}, {"a"}, {{"pass", false}}, {"old fix"});
  // Null and an empty list of fixed issues are both stored as an empty list.
  for (const Json& fixed : {Json(nullptr), Json::array()}) {
    drafts.save_draft(pid, "script", {{"v", 2}}, Json::array(), passing_review(), fixed);
    EXPECT_EQ(drafts.load_draft(pid, "script"), Json({{"v", 2}}));
    EXPECT_EQ(drafts.load_review(pid, "script"),
              Json({{"rule_issues", Json::array()}, {"review", passing_review()}, {"fixed_issues", Json::array()}}));
  }
}

TEST_F(StageDrafts, MissingFilesAndFolders) {
  EXPECT_TRUE(drafts.load_draft(pid, "outline").is_null());
  Json review = drafts.load_review(pid, "outline");
  // The default record has no fixed_issues, while a saved one does; the reader test below uses
  // this to tell them apart.
  EXPECT_EQ(review, Json({{"rule_issues", Json::array()}, {"review", passing_review()}}));
  // Changing the returned record must not change the default that the next load hands out.
  review["rule_issues"].push_back("changed");
  review["review"]["issues"].push_back("changed");
  EXPECT_EQ(drafts.load_review(pid, "outline"), default_review_record());

  // A folder standing where the file should be counts as no file and raises nothing.
  fs::create_directory(file(pid, ".script_draft.json"));
  fs::create_directory(file(pid, ".script_review.json"));
  EXPECT_TRUE(drafts.load_draft(pid, "script").is_null());
  EXPECT_EQ(drafts.load_review(pid, "script"), default_review_record());

  // A stored null reads as no draft; a document draft is its text.
  drafts.save_draft(pid, "prompt_overview", nullptr, Json::array(), passing_review());
  EXPECT_TRUE(drafts.load_draft(pid, "prompt_overview").is_null());
  drafts.save_draft(pid, "document", "# 制作文档\n\n第一幕", Json::array(), passing_review());
  EXPECT_EQ(drafts.load_draft(pid, "document"), "# 制作文档\n\n第一幕");

  // No project folder: nothing is written.
  EXPECT_THROW(drafts.save_draft("P_gone", "outline", {{"a", 1}}, Json::array(), passing_review()),
               FileNotFoundError);
  // Saving must not create the missing project folder on its way to the error.
  EXPECT_FALSE(fs::exists(store.dir() / "P_gone"));
}

TEST_F(StageDrafts, StageNamesThatAreNotPlainAreRefusedFirst) {
  for (const char* stage : {"../x", "a/b", "a\\b", "", ".", "a.b", "a b", "草稿", "x:y"}) {
    SCOPED_TRACE(stage);
    // With the project that does not exist, a ValueError instead of FileNotFoundError shows that
    // the name is checked before the folder.
    for (const std::string& p : {pid, std::string("P_gone")}) {
      try {
        drafts.save_draft(p, stage, {{"a", 1}}, Json::array(), passing_review());
        // Reached only if saving did not throw. The try block is used in place of EXPECT_THROW
        // because the message is checked as well.
        ADD_FAILURE() << "saved";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("非法阶段名: ") + stage);
      }
      EXPECT_THROW(drafts.load_draft(p, stage), ValueError);
      EXPECT_THROW(drafts.load_review(p, stage), ValueError);
    }
  }
  // Nothing was written anywhere but the project's meta.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder.path)) files.push_back(e.path().filename().string());
  // The directory iterator gives no fixed order, hence the sort. The expected list has pid first,
  // which relies on the project id sorting before "meta.json".
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{pid, "meta.json", "projects"}));
}

TEST_F(StageDrafts, DamagedFilesRaise) {
  // Cut off after the colon: valid UTF-8 but broken JSON.
  spit(file(pid, ".outline_draft.json"), "{\"title\": ");
  EXPECT_THROW(drafts.load_draft(pid, "outline"), JSONDecodeError);
  // The quotes are in place but the bytes between them are not UTF-8, so decoding fails and a
  // different error is raised.
  spit(file(pid, ".outline_review.json"), "\"\xff\xfe\"");
  EXPECT_THROW(drafts.load_review(pid, "outline"), UnicodeDecodeError);
  // Windows line breaks load as well.
  spit(file(pid, ".script_draft.json"), "{\r\n  \"title\": \"雨夜\",\r\n  \"n\": [\r\n    1\r\n  ]\r\n}");
  EXPECT_EQ(drafts.load_draft(pid, "script"), Json({{"title", "雨夜"}, {"n", {1}}}));
}

// Two large records that differ throughout.
Json big_record(int which) {
  // Every shot carries the record's number, so a file mixed from both records equals neither, and
  // 3000 shots make each write long enough to be interrupted.
  Json shots = Json::array();
  for (int i = 0; i < 3000; ++i)
    shots.push_back({{"shot_id", "S" + std::to_string(i)}, {"which", which}, {"action", "雨夜里的老街，镜头缓缓推进 " + std::to_string(i)}});
  return {{"which", which}, {"shots", shots}};
}

TEST_F(StageDrafts, WriterKilledWhileSavingLeavesWholeFiles) {
  const Json records[2] = {big_record(0), big_record(1)};
  const Json reviews[2] = {{{"rule_issues", {"r0"}}, {"review", passing_review()}, {"fixed_issues", Json::array()}},
                           {{"rule_issues", {"r1"}}, {"review", passing_review()}, {"fixed_issues", Json::array()}}};
  // Both files exist before the first fork, so a child killed before its first save is done still
  // leaves something to read.
  drafts.save_draft(pid, "prompt_overview", records[0], {"r0"}, passing_review());
  // A fixed seed gives the same series of delays in each run, though not the same scheduling.
  std::mt19937 rng(4242);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No end condition: the child saves until it is killed, so it does not go on into the rest
      // of the test program.
      for (int i = 0;; ++i) {
        const int w = i % 2;
        drafts.save_draft(pid, "prompt_overview", records[w], {"r" + std::to_string(w)}, passing_review());
      }
    }
    // Between 1 and 40 ms, so that the kill hits the writer at different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 40000)(rng)));
    ::kill(child, SIGKILL);
    // The child is waited for before the files are read, so no writer is active any more and no
    // zombie stays behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    const Json draft = parse_json(slurp(file(pid, ".prompt_overview_draft.json")));
    EXPECT_TRUE(draft == records[0] || draft == records[1]);
    const Json review = parse_json(slurp(file(pid, ".prompt_overview_review.json")));
    // Draft and review are judged separately: a kill between the two writes may leave the draft of
    // one save beside the review of another, and the test allows that.
    EXPECT_TRUE(review == reviews[0] || review == reviews[1]);
  }
}

TEST_F(StageDrafts, ReadersNeverSeeATornFile) {
  const Json records[2] = {big_record(0), big_record(1)};
  drafts.save_draft(pid, "storyboard", records[0], Json::array(), passing_review());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        try {
          const Json d = drafts.load_draft(pid, "storyboard");
          // A file missing for a moment would load as null, which equals neither record and is
          // counted too.
          if (d != records[0] && d != records[1]) ++bad;
          // A missing review would load as the default record, which lacks this member.
          if (!drafts.load_review(pid, "storyboard").contains("fixed_issues")) ++bad;
        } catch (const std::exception&) {
          // An exception leaving a thread function would end the whole program, so it is counted
          // instead.
          ++bad;
        }
        ++reads;
      }
    });
  for (int i = 0; i < 60; ++i)
    drafts.save_draft(pid, "storyboard", records[i % 2], Json::array(), passing_review());
  while (reads.load() < 16) std::this_thread::yield();
  // Set only after the eight readers have made 16 reads between them, so a fast writer cannot
  // finish the test before anything was read.
  done = true;
  // The threads use locals of this test by reference, so they have to end before the result is
  // read and before the locals go.
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orvane::stages::testing
