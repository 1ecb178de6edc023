// The number rules the page reads refuse exactly what the program's own checks refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "stages/validation/stage_numbers.h"

namespace orvane::stages {
namespace {

// The page's reading of one rule: does it refuse the number?
bool rule_refuses(const Json& rule, double n) {
  if (rule.value("positive", false) && !(n > 0)) return true;
  if (rule.value("int", false) && std::floor(n) != n) return true;
  if (rule.contains("min") && n < rule["min"].get<double>()) return true;
  if (rule.contains("max") && n > rule["max"].get<double>()) return true;
  return false;
}

// The program's check of the field the rule is for, with the value in its place.
std::optional<FieldProblem> program_check(const std::string& key, const Json& v) {
  if (key == "target_sec") return stage_numbers_problem("outline", {{"acts", Json::array({{{"target_sec", v}}})}});
  if (key == "duration_sec")
    return stage_numbers_problem("storyboard", {{"shots", Json::array({{{"shot_id", "S1-1"}, {"duration_sec", v}}})}});
  return stage_numbers_problem("setup", {{key, v}});
}

TEST(NumberRules, TheServedRulesRefuseWhatTheChecksRefuse) {
  const Json rules = number_rules_json();
  for (const char* key : {"target_total_sec", "target_sec", "duration_sec", "episode_count", "fps"}) {
    ASSERT_TRUE(rules.contains(key)) << key;
    const Json& rule = rules[key];
    for (double n : {-5.0, 0.0, 0.5, 1.0, 1.5, 7.0, 8.0, 8.5, 24.0, 30.0, 31.0, 300.0}) {
      const std::optional<FieldProblem> p = program_check(key, n);
      EXPECT_EQ(rule_refuses(rule, n), p.has_value()) << key << " " << n;
      // the reason names the field as the page does
      if (p) {
        EXPECT_NE(p->message.find(rule["name"].get<std::string>()), std::string::npos) << p->message;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::stages
