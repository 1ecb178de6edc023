// Literal numbers kept within the bounds the engine advertises, with a log line per change.
#include "engine/node_bounds.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace orvane::engine {
namespace {

using testing_support::LogCapture;

// The inputs differ in what they declare: "rate" has a combined type, "open" has no bounds, "mode"
// is a list of choices, and "frames" sits under "optional", which has to be searched as well as
// "required".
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

// Only literal numbers of a declared, bounded input are moved. A link such as ["9", 0], the text
// "8192", a choice, a boolean and an undeclared input pass through as they are.
TEST(NodeBounds, ValuesOutsideTheAdvertisedBoundsTakeTheNearestBound) {
  struct Case {
    const char* input;
    // Equal values mean that no change is expected, and the loop below branches on that.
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
    // Json treats 1 and 1.0 as equal, so the check above cannot see a changed number type. For
    // "rate" the integer 0 is below the bound 1.0 and must become the integer 1, while 2000.5
    // becomes the float 1000.0.
    EXPECT_EQ(used.is_number_integer(), c.used.is_number_integer());
    if (c.used == c.asked) {
      // A value that stays put leaves neither a change record nor a log line.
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
    // The line must name the node, the input and both values, so a reader of the log can tell what
    // was replaced by what.
    for (const std::string& part : {std::string("节点7(Params)"), std::string(c.input), c.asked.dump(), c.used.dump()})
      EXPECT_NE(line.find(part), std::string::npos) << line << " lacks " << part;
  }
}

TEST(NodeBounds, ClassesWithoutADefinitionAreLeftAlone) {
  // Three ways to have nothing to compare: a class the definitions lack, a node without inputs,
  // and a node without a class_type. None of them may throw or add keys to the workflow.
  Json wf = {{"1", {{"class_type", "Other"}, {"inputs", {{"max_tokens", 8192}}}}},
             {"2", {{"class_type", "Params"}}},
             {"3", {{"inputs", {{"max_tokens", 8192}}}}}};
  const Json before = wf;
  EXPECT_TRUE(clamp_to_bounds(wf, kDefinitions).empty());
  EXPECT_EQ(wf, before);
  // A null definitions value behaves like one that knows no classes.
  EXPECT_TRUE(clamp_to_bounds(wf, Json()).empty());
}

// An engine whose bounds do not hold together (min above max, the default outside them) is
// not followed: the workflow's value stands and the log names the input once per workflow.
TEST(NodeBounds, NonsenseBoundsLeaveTheWorkflowValue) {
  // Either fault is enough. "height" has no default but a min above its max, while "cfg" has
  // ordered bounds and a default of 50.0 outside 0.0 to 30.0. The "length" row covers the step,
  // counted from the minimum: 1 + 7 * 17 = 120, so 121 becomes 120 although it is the declared
  // default.
  const Json definitions = Json::parse(R"({
    "EmptyLatentImage": {"input": {"required": {
        "width": ["INT", {"default": 512, "min": 16384, "max": 16, "step": 8}],
        "height": ["INT", {"min": 16384, "max": 16}],
        "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}]}}},
    "KSampler": {"input": {"required": {
        "steps": ["INT", {"default": 20, "min": 10000, "max": 1}],
        "cfg": ["FLOAT", {"default": 50.0, "min": 0.0, "max": 30.0}],
        "denoise": ["FLOAT", {"default": 1.0, "min": 0.0, "max": 1.0}]}}},
    "MiniMaxH3ImageToVideo": {"python_module": "comfy_extras.nodes_minimax_h3", "input": {"required": {
        "width": ["INT", {"default": 1280, "min": 4096, "max": 64, "step": 32}],
        "length": ["INT", {"default": 121, "min": 1, "max": 1024, "step": 17}]}}}
  })");
  struct Case {
    const char* cls;
    const char* input;
    Json asked, used;
    bool nonsense;
  } cases[] = {
      {"EmptyLatentImage", "width", 1280, 1280, true},
      {"EmptyLatentImage", "height", 720, 720, true},
      {"KSampler", "steps", 8, 8, true},
      {"KSampler", "cfg", 45.0, 45.0, true},
      {"MiniMaxH3ImageToVideo", "width", 1000, 1000, true},
      // sane bounds of the same engine still hold
      {"EmptyLatentImage", "batch_size", 0, 1, false},
      {"KSampler", "denoise", 1.5, 1.0, false},
      {"MiniMaxH3ImageToVideo", "length", 121, 120, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + "." + c.input + " = " + c.asked.dump());
    // two nodes of the class: a nonsense bound is told once
    Json wf = {{"3", {{"class_type", c.cls}, {"inputs", {{c.input, c.asked}}}}},
               {"4", {{"class_type", c.cls}, {"inputs", {{c.input, c.asked}}}}}};
    LogCapture log;
    const auto changes = clamp_to_bounds(wf, definitions);
    // Both nodes must end with the same value, even though the complaint about a nonsense bound is
    // logged for just one of them.
    for (const char* id : {"3", "4"}) EXPECT_EQ(wf[id]["inputs"][c.input], c.used);
    if (c.nonsense) {
      EXPECT_TRUE(changes.empty());
      ASSERT_EQ(log.lines().size(), 1u);
      const std::string line = log.lines()[0];
      for (const std::string& part : {std::string(c.cls), std::string(c.input), std::string("沿用工作流的值")})
        EXPECT_NE(line.find(part), std::string::npos) << line << " lacks " << part;
    } else if (c.used != c.asked) {
      // Unlike the complaint about bad bounds, real changes are reported per node, so two nodes
      // give two records.
      EXPECT_EQ(changes.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace orvane::engine
