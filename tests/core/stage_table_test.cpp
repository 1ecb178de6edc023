// The stage table's lookups where a name falls outside the table or between its columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/stage_table.h"

namespace orvane {
namespace {

TEST(StageTableLookups, NamesOutsideTheTable) {
  for (const std::string name : {"", "nope", "Setup", "character_image"}) {
    EXPECT_EQ(find_stage(name), nullptr) << name;
    EXPECT_FALSE(generation_kind(name)) << name;
    EXPECT_FALSE(is_generation_stage(name)) << name;
    EXPECT_FALSE(is_retired_stage(name)) << name;
    EXPECT_FALSE(is_text_stage(name)) << name;
    // An unknown stage is its own workflow type and keeps a JSON file of its name.
    EXPECT_EQ(stage_task_type(name), name) << name;
    EXPECT_EQ(stage_file_name(name), name + ".json") << name;
  }
  EXPECT_FALSE(stage_of_kind("no_such_kind"));
  EXPECT_FALSE(stage_of_kind(""));
}

TEST(StageTableLookups, KindsOfARetiredStageAreNoGenerationKind) {
  // The retired stage still owns its kinds (their tasks and resets) but has no run of its own.
  EXPECT_EQ(stage_of_kind("storyboard_keyframe"), "storyboard_gen");
  EXPECT_EQ(stage_of_kind("storyboard_image"), "storyboard_gen");
  EXPECT_FALSE(generation_kind("storyboard_gen"));
  EXPECT_FALSE(is_generation_stage("storyboard_gen"));
  // An extra kind belongs to its stage without being the stage's own kind.
  EXPECT_EQ(stage_of_kind("storyboard_segment"), "video_gen");
  EXPECT_EQ(generation_kind("video_gen"), "storyboard_video");
  // A stage without a file entry and off the chain: known, its own type, a JSON file.
  const StageInfo* h3 = find_stage("h3_enhancer");
  ASSERT_NE(h3, nullptr);
  EXPECT_EQ(h3->order, -1);
  EXPECT_FALSE(STAGE_FILES.contains("h3_enhancer"));
  EXPECT_EQ(stage_task_type("h3_enhancer"), "h3_enhancer");
}

// What a stage is built on decides what a change of it takes away: images feed only the clips
// and what comes of them, the scene images stand on the overview alone.
TEST(StageTableLookups, StagesBuiltOnAStage) {
  struct Case {
    std::string stage;
    std::vector<std::string> built_on;
  };
  const std::vector<Case> cases = {
      {"outline", {"script", "prompt_overview", "character_gen", "scene_gen", "storyboard_gen", "video_gen", "final_delivery"}},
      {"prompt_overview", {"character_gen", "scene_gen", "storyboard_gen", "video_gen", "final_delivery"}},
      {"character_gen", {"video_gen", "final_delivery"}},
      {"scene_gen", {"video_gen", "final_delivery"}},
      {"video_gen", {"final_delivery"}},
      {"final_delivery", {}},
      {"document", {}},
      {"nope", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(stages_built_on(c.stage), c.built_on) << c.stage;
  EXPECT_EQ(stage_inputs("video_gen"), (std::vector<std::string>{"character_gen", "scene_gen"}));
  EXPECT_EQ(stage_inputs("scene_gen"), (std::vector<std::string>{"prompt_overview"}));
  EXPECT_TRUE(stage_inputs("setup").empty());
}

}  // namespace
}  // namespace orvane
