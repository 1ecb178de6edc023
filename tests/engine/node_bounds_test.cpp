// Literal numbers kept within the bounds the engine advertises, with a log line per change.
#include "engine/node_bounds.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace orvane::engine {
namespace {

using testing_support::LogCapture;

const Json kDefinitions = Json::parse(R"({
  "Params": {"input": {"required": {
      "max_tokens": ["INT", {"default": 1024, "min": 0, "max": 4096}],
      "top_p": ["FLOAT", {"default": 0.9, "min": 0.0, "max": 1.0}],
      "rate": ["FLOAT,INT", {"default": 25.0, "min": 1.0, "max": 1000.0, "widgetType": "FLOAT"}],
      "open": ["INT", {"default": 3}],
      "mode": [["a", "b"]],
      "flag": ["BOOLEAN", {"default": false}]},
    "optional": {"frames": ["INT", {"default": 24, "min": 2, "max": 1024}]}}}
})");

TEST(NodeBounds, ValuesOutsideTheAdvertisedBoundsTakeTheNearestBound) {
  struct Case {
    const char* input;
    Json asked, used;
  } cases[] = {
      {"max_tokens", 8192, 4096},       {"max_tokens", 12288, 4096},   {"max_tokens", -5, 0},
      {"max_tokens", 4096, 4096},       {"frames", 1, 2},              {"frames", 24, 24},
      {"top_p", 1.5, 1.0},              {"top_p", -0.1, 0.0},          {"rate", 0, 1},
      {"rate", 2000.5, 1000.0},         {"open", 99999, 99999},        {"flag", true, true},
      {"mode", "c", "c"},               {"max_tokens", Json::array({"9", 0}), Json::array({"9", 0})},
      {"undeclared", 1e9, 1e9},         {"max_tokens", "8192", "8192"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " = " + c.asked.dump());
    Json wf = {{"7", {{"class_type", "Params"}, {"inputs", {{c.input, c.asked}}}}}};
    LogCapture log;
    const auto changes = clamp_to_bounds(wf, kDefinitions);
    const Json& used = wf["7"]["inputs"][c.input];
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(used.is_number_integer(), c.used.is_number_integer());
    if (c.used == c.asked) {
      EXPECT_TRUE(changes.empty());
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].node_id, "7");
    EXPECT_EQ(changes[0].input, c.input);
    EXPECT_EQ(changes[0].asked, c.asked);
    EXPECT_EQ(changes[0].used, c.used);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0];
    for (const std::string& part : {std::string("节点7(Params)"), std::string(c.input), c.asked.dump(), c.used.dump()})
      EXPECT_NE(line.find(part), std::string::npos) << line << " lacks " << part;
  }
}

TEST(NodeBounds, ClassesWithoutADefinitionAreLeftAlone) {
  Json wf = {{"1", {{"class_type", "Other"}, {"inputs", {{"max_tokens", 8192}}}}},
             {"2", {{"class_type", "Params"}}},
             {"3", {{"inputs", {{"max_tokens", 8192}}}}}};
  const Json before = wf;
  EXPECT_TRUE(clamp_to_bounds(wf, kDefinitions).empty());
  EXPECT_EQ(wf, before);
  EXPECT_TRUE(clamp_to_bounds(wf, Json()).empty());
}

}  // namespace
}  // namespace orvane::engine
