// Model answers that write "nothing" as an empty text, a zero or a list of texts, through the
// web API of the real program against the stand-in: the prompt overview written by the model
// and one taken from the user's own document each end confirmed, read as the empty list or map
// (a zero length raised to 5), while a list where a text belongs is still refused in words.
#include <gtest/gtest.h>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const char* const kCharactersCall = "本阶段：从剧本中提取人物和场景信息";
const char* const kStoryboardCall = "本阶段：把剧本拆分成简单的分镜表";
const char* const kVideoCall = "本阶段：为每个分镜镜头生成符合要求的视频提示词";
const Json kTextTimeline = Json::array({"0-3秒 林岚翻看信封", "3-6秒 窗外下起雨"});

// The story's own answer of the stage whose prompt holds `mark` (its last rule, without a count).
Json story_answer(const char* mark) {
  const Json script = read_json_file(fixture("engine_script.json"));
  Json found;
  for (const Json& r : script["llm_rules"])
    if (jget(r, "contains") == Json::array({mark}) && !r.contains("times")) found = r["answer"];
  return found;
}

Json* shot(Json& list, const std::string& id) {
  for (Json& s : list["shots"])
    if (jstr(s, "shot_id") == id) return &s;
  return nullptr;
}

// The answers of the three overview steps, with empties where the story has values.
Json empty_answers() {
  Json chars = story_answer(kCharactersCall);
  chars["continuity_rules"] = "";
  Json board = story_answer(kStoryboardCall);
  (*shot(board, "S1-1"))["dialogue"] = "";
  (*shot(board, "S1-2"))["duration_sec"] = 0;
  Json clips = story_answer(kVideoCall);
  (*shot(clips, "S1-1"))["timeline"] = "";
  (*shot(clips, "S1-2"))["timeline"] = kTextTimeline;
  return Json::array({Json{{"contains", {kCharactersCall}}, {"answer", chars}},
                      Json{{"contains", {kStoryboardCall}}, {"answer", board}},
                      Json{{"contains", {kVideoCall}}, {"answer", clips}}});
}

class ModelAnswers : public StackTest {
 protected:
  std::string new_project() {
    const Reply r = stack->post("/api/project", Json{{"idea", "海边小镇的邮递员给灯塔守护人送一封迟到三十年的信"},
                                                     {"target_sec", 36},
                                                     {"episodes", 1}});
    const std::string pid = jstr(r.body, "project_id");
    if (!pid.empty()) stack->step_mode(pid);
    return pid;
  }
  Stream run(const std::string& pid, const std::string& stage) {
    return stack->stream("/api/project/" + pid + "/run/" + stage, 240s);
  }
  std::string status_of(const std::string& pid, const std::string& stage) {
    return jstr(jget(stack->get("/api/project/" + pid).body, "stage_status"), stage);
  }
  // Runs the stage and confirms its draft.
  void run_and_confirm(const std::string& pid, const std::string& stage) {
    const Stream s = run(pid, stage);
    ASSERT_FALSE(s.first("result").is_null()) << stage << "\n" << lines_of(s);
    const Reply c = stack->post("/api/project/" + pid + "/confirm/" + stage, Json::object());
    ASSERT_EQ(jget(c.body, "ok"), true) << stage << ": " << c.text;
    ASSERT_EQ(status_of(pid, stage), "confirmed") << stage;
  }
  void text_stages(const std::string& pid) {
    for (const char* stage : {"setup", "outline", "script"}) {
      run_and_confirm(pid, stage);
      if (HasFatalFailure()) return;
    }
  }
  Json overview(const std::string& pid) {
    return read_json_file(stack->projects_dir() / pid / "prompt_overview.json");
  }
};

TEST_F(ModelAnswers, EmptyValuesOfTheModelAndOfTheUsersDocumentAreEmpty) {
  Stack::Options o;
  o.first_rules = empty_answers();
  if (!start_stack(o)) GTEST_SKIP() << skip_reason;

  // written by the model
  const std::string pid = new_project();
  ASSERT_FALSE(pid.empty());
  text_stages(pid);
  if (HasFatalFailure()) return;
  run_and_confirm(pid, "prompt_overview");
  if (HasFatalFailure()) return;
  Json po = overview(pid);
  EXPECT_FALSE(po.contains("continuity_rules")) << po["continuity_rules"];
  ASSERT_NE(shot(po["storyboard"], "S1-1"), nullptr);
  EXPECT_TRUE((*shot(po["storyboard"], "S1-1"))["dialogue"].is_array());
  EXPECT_EQ((*shot(po["storyboard"], "S1-2"))["duration_sec"], 5);
  ASSERT_NE(shot(po["video_prompts"], "S1-1"), nullptr);
  EXPECT_EQ((*shot(po["video_prompts"], "S1-1"))["timeline"], Json::array());
  EXPECT_EQ((*shot(po["video_prompts"], "S1-2"))["timeline"], kTextTimeline);
  EXPECT_EQ((*shot(po["video_prompts"], "S1-2"))["duration_sec"], 5);

  // the user's own document, holding the same empties
  const std::string doc_pid = new_project();
  ASSERT_FALSE(doc_pid.empty());
  text_stages(doc_pid);
  if (HasFatalFailure()) return;
  Json doc = Json::object();
  doc["characters"] = po["characters"];
  doc["scenes"] = po["scenes"];
  doc["storyboard"] = po["storyboard"];
  doc["video_prompts"] = po["video_prompts"];
  doc["continuity_rules"] = "";
  (*shot(doc["storyboard"], "S1-1"))["dialogue"] = "";
  (*shot(doc["storyboard"], "S1-2"))["duration_sec"] = 0;
  (*shot(doc["video_prompts"], "S1-1"))["timeline"] = "";
  auto add_document = [&](const std::string& to, const Json& d) {
    const Reply r = stack->post("/api/project/" + to + "/assets/add_text",
                                Json{{"kind", "prompt_overview"}, {"text", dump_stored(d)}});
    EXPECT_EQ(jget(r.body, "ok"), true) << r.text;
  };
  add_document(doc_pid, doc);
  run_and_confirm(doc_pid, "prompt_overview");
  if (HasFatalFailure()) return;
  Json taken = overview(doc_pid);
  EXPECT_FALSE(taken.contains("continuity_rules"));
  EXPECT_TRUE((*shot(taken["storyboard"], "S1-1"))["dialogue"].is_array());
  EXPECT_EQ((*shot(taken["storyboard"], "S1-2"))["duration_sec"], 5);
  EXPECT_EQ((*shot(taken["video_prompts"], "S1-1"))["timeline"], Json::array());
  EXPECT_EQ((*shot(taken["video_prompts"], "S1-2"))["timeline"], kTextTimeline);

  // a list where a text belongs is no "nothing": the run ends with its reason
  const std::string wrong_pid = new_project();
  ASSERT_FALSE(wrong_pid.empty());
  text_stages(wrong_pid);
  if (HasFatalFailure()) return;
  Json wrong = doc;
  (*shot(wrong["storyboard"], "S1-2"))["action"] = Json::array({"林岚翻看信封"});
  add_document(wrong_pid, wrong);
  const Stream refused = run(wrong_pid, "prompt_overview");
  EXPECT_TRUE(refused.first("result").is_null()) << lines_of(refused);
  const std::string message = jstr(refused.first("error"), "message");
  EXPECT_NE(message.find("画面描述"), std::string::npos) << message;
  EXPECT_NE(message.find("必须是文本"), std::string::npos) << message;
}

}  // namespace
}  // namespace orvane::e2e
