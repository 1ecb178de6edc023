/*
 * Checks that typed errors are caught through their parent types with kind and message intact, and
 * that JSON values count as true or false the way Python's do.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/json.h"

using namespace orvane;

TEST(Errors, KindsCatchLikeTheirParents) {
  try {
    throw TimeoutError("slow");
  } catch (const OSError& e) {
    EXPECT_EQ(e.kind(), "TimeoutError");
    EXPECT_EQ(e.message(), "slow");
  }
  try {
    throw JSONDecodeError("bad");
  } catch (const ValueError& e) {
    EXPECT_EQ(error_kind(e), "JSONDecodeError");
  }
  // An exception from outside the family has no kind of its own and reports the general one.
  EXPECT_EQ(error_kind(std::logic_error("x")), "Exception");
}

TEST(Json, Truthiness) {
  struct Case { Json v; bool want; } cases[] = {
      {nullptr, false}, {false, false}, {0, false}, {0.0, false}, {"", false},
      {Json::array(), false}, {Json::object(), false}, {true, true}, {-1, true},
      {0.5, true}, {"0", true}, {Json::array({0}), true}, {Json{{"a", nullptr}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.v), c.want) << c.v.dump();
}
