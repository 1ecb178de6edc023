// The import dialog's sample documents through the real program: each is imported into a new
// project, whose prompt overview is then run from it and confirmed. A JSON document whose scene
// beats are plain texts, as an outside model often writes them, goes the same road.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const fs::path kSamples = fs::path(ORVANE_RESOURCES) / "static" / "samples";

std::string sample(const char* name) { return testing_support::slurp(kSamples / name); }

// The JSON sample with every scene beat written as its action text.
std::string sample_with_text_beats() {
  Json doc = parse_json(sample("outline_sample_json.txt"));
  for (Json& scene : doc["scenes"]) {
    Json texts = Json::array();
    for (const Json& beat : scene["beats"]) texts.push_back(beat["action"]);
    scene["beats"] = texts;
  }
  return dump_stored(doc);
}

TEST(OutlineSampleRoad, EachSampleIsImportedAndItsOverviewRunAndConfirmed) {
  Stack stack;
  std::string why;
  if (!stack.start(why)) GTEST_SKIP() << why;
  struct Case {
    const char* file;
    std::function<std::string()> text;
  };
  const std::vector<Case> cases = {
      {"outline_sample_json.txt", [] { return sample("outline_sample_json.txt"); }},
      {"outline_sample_tags.txt", [] { return sample("outline_sample_tags.txt"); }},
      {"beats_as_texts.txt", sample_with_text_beats},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Reply created = stack.post("/api/project", Json{{"idea", "雨夜里两个多年未见的人重逢"}, {"target_sec", 24}, {"episodes", 1}});
    ASSERT_EQ(created.status, 200) << created.text;
    const std::string pid = jstr(created.body, "project_id");
    stack.step_mode(pid);

    const std::string text = c.text();
    const Reply imported = stack.post_form("/api/project/" + pid + "/upload_prompt_doc",
                                           {{"file", text, c.file, "text/plain"}, {"mode", "replace", "", ""}});
    ASSERT_EQ(imported.status, 200) << imported.text;
    ASSERT_EQ(jget(imported.body, "ok"), true) << imported.text;
    // the script the import confirmed holds its beats as records
    const Json script = parse_json(testing_support::slurp(stack.projects_dir() / pid / "script.json"));
    for (const Json& scene : jget(script, "scenes"))
      for (const Json& beat : jget(scene, "beats")) EXPECT_TRUE(beat.is_object()) << dump_stream(beat);

    const Stream run = stack.stream("/api/project/" + pid + "/run/prompt_overview");
    ASSERT_EQ(run.status, 200);
    const Json result = run.first("result");
    ASSERT_FALSE(result.is_null()) << lines_of(run);
    EXPECT_TRUE(run.first("error").is_null()) << lines_of(run);
    EXPECT_EQ(run.last_type(), "done");

    const Reply confirmed = stack.post("/api/project/" + pid + "/confirm/prompt_overview", Json::object());
    EXPECT_EQ(confirmed.status, 200) << confirmed.text;
    const Reply project = stack.get("/api/project/" + pid);
    EXPECT_EQ(jget(jget(project.body, "stage_status"), "prompt_overview"), "confirmed") << project.text;
    const Json overview = parse_json(testing_support::slurp(stack.projects_dir() / pid / "prompt_overview.json"));
    EXPECT_EQ(Json(jget(jget(overview, "storyboard"), "shots").size()), jget(jget(imported.body, "stats"), "shots"));
  }
  if (::testing::Test::HasFailure()) std::cout << "--- program console ---\n" << stack.console() << "\n";
}

}  // namespace
}  // namespace orvane::e2e
