// Bulky engine answers through the real program: a model answer with a 50 MB field reaches the
// page's run stream whole, and progress messages of 8 MB each leave neither the program's memory
// nor the task list grown.
#include <gtest/gtest.h>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const std::string kIdea = "海边小镇的邮递员给灯塔守护人送一封迟到三十年的信";

class BulkyEngine : public StackTest {
 protected:
  bool start(Stack::Options o) {
    if (!start_stack(o)) return false;
    // The stand-in answers before its script is loaded; a large script takes a moment.
    for (int i = 0; i < 600 && testing_support::slurp(stack->dir() / "engine.out").find("To see the GUI") ==
                                   std::string::npos;
         ++i)
      std::this_thread::sleep_for(50ms);
    const Reply r = stack->post("/api/project", Json{{"idea", kIdea}, {"target_sec", 36}, {"episodes", 1}});
    pid = jstr(r.body, "project_id");
    if (!pid.empty()) stack->step_mode(pid);
    return !pid.empty();
  }
  Stream run(const std::string& stage) { return stack->stream("/api/project/" + pid + "/run/" + stage, 240s); }
  long rss_kb() { return threads_and_rss(stack->program_pid()).second; }
  // The peak resident memory of the program (kB).
  long peak_kb() {
    const std::string status = testing_support::slurp("/proc/" + std::to_string(stack->program_pid()) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
  }

  // The stream's records, each cut short (a record may hold the whole 50 MB answer).
  static std::string brief(const Stream& s) {
    std::string out;
    for (const auto& e : s.events) out += dump_stream(e).substr(0, 300) + "\n";
    return out;
  }

  std::string pid;
};

TEST_F(BulkyEngine, AFiftyMegabyteModelAnswerEndsTheStreamWithResultThenDone) {
  const std::string notes(50u << 20, 'n');
  const Json setup = {{"title", "灯塔来信"}, {"genre", "温情"}, {"style", "温暖写实"},
                      {"synopsis", "海边小镇的年轻邮递员林岚，冒雨为孤独的灯塔守护人老陈送去一封迟到三十年的信。"},
                      {"target_total_sec", 36}, {"episode_count", 1}, {"fps", 24}, {"notes", notes}};
  Stack::Options o;
  o.first_rules = Json::array({Json{{"contains", {kSetupCall}}, {"answer", setup}, {"times", 1}}});
  if (!start(o)) GTEST_SKIP() << skip_reason;
  const long before_kb = rss_kb();
  const Stream s = run("setup");
  const long peak = peak_kb();
  ASSERT_FALSE(s.events.empty());
  std::vector<std::string> types;
  for (const auto& e : s.events) types.push_back(jstr(e, "type"));
  EXPECT_TRUE(s.ended);
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "result") << brief(s);
  EXPECT_EQ(types.back(), "done");
  const Json result = s.first("result");
  EXPECT_EQ(jget(jget(result, "data"), "ok"), true);
  EXPECT_EQ(jstr(jget(jget(result, "data"), "data"), "notes").size(), notes.size());
  const std::string st = jstr(jget(stack->get("/api/project/" + pid).body, "stage_status"), "setup");
  EXPECT_TRUE(st == "awaiting_confirm" || st == "confirmed") << st;
  std::cout << "[bulky] 50 MB answer: peak " << (peak - before_kb) / 1024 << " MiB above the start\n";
  // Along the road the answer is held at most twice at once (the history reply's body and its
  // parse, the model's text and the parsed record, the record and its stored text, the stream's
  // event and its text): about 2.6 times the answer, checked with room for the rest of the program.
  EXPECT_LT(peak - before_kb, 4 * 50 * 1024) << "kB";
}

TEST_F(BulkyEngine, EightMegabyteProgressMessagesLeaveMemoryAndTheTaskListSmall) {
  if (!start(Stack::Options())) GTEST_SKIP() << skip_reason;
  for (const char* stage : {"setup", "outline", "script", "prompt_overview"}) {
    const Stream s = run(stage);
    ASSERT_FALSE(s.first("result").is_null()) << stage << "\n" << lines_of(s);
    ASSERT_EQ(stack->post("/api/project/" + pid + "/confirm/" + stage, Json::object()).status, 200) << stage;
  }
  std::string why;
  ASSERT_TRUE(stack->restart_engine_with(
      {{"nodes", {{"SamplerCustomAdvanced", {{"progress_steps", 60}, {"progress_padding", 8u << 20}}}}}}, why))
      << why;
  // The first picture the program checks maps its image libraries once (tens of MB); the
  // baseline is taken past that, with a one-pixel upload.
  static const char kPixel[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
      "\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00"
      "\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  const Reply pixel = stack->post_form("/api/project/" + pid + "/assets/upload",
                                       {{"file", std::string(kPixel, sizeof kPixel - 1), "pixel.png", "image/png"}});
  ASSERT_EQ(pixel.status, 200) << pixel.text;
  const long before_kb = rss_kb();
  const Stream s = run("character_gen");
  EXPECT_EQ(s.last_type(), "done") << brief(s);
  size_t sheets = 0;
  const Reply grouped = stack->get("/api/project/" + pid + "/assets/pipeline");
  for (const auto& a : jget(grouped.body, "character_image")) {
    if (truthy(jget(a, "view"))) continue;
    ++sheets;
    EXPECT_EQ(jstr(a, "state"), "generated") << dump_stream(a);
  }
  EXPECT_GT(sheets, 0u) << grouped.text.substr(0, 3000);
  const Reply tasks = stack->get("/api/tasks");
  ASSERT_EQ(tasks.status, 200);
  const long after_kb = rss_kb();
  std::cout << "[bulky] " << sheets * 60 << " progress messages of 8 MB: RSS " << (after_kb - before_kb) / 1024
            << " MiB above the start, /api/tasks " << tasks.text.size() << " bytes\n";
  EXPECT_LT(tasks.text.size(), 100000u);
  EXPECT_LT(after_kb - before_kb, 64 * 1024) << "kB";
  bool saw_progress = false;
  for (const auto& t : tasks.body)
    for (const auto& line : jget(t, "log"))
      if (line.get<std::string>().find("进度: ") != std::string::npos) saw_progress = true;
  EXPECT_TRUE(saw_progress) << tasks.text.substr(0, 2000);
}

}  // namespace
}  // namespace orvane::e2e
