/*
 * Checks that a struct built on SeamList lists, by name and in order of declaration, the seam
 * members that hold no function. The list has to follow copies, moves and assignment, so that each
 * object reports its own members.
 */
#include "base/seams.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

struct Neighbours : SeamList {
  // An ordinary member, which unset() must leave out.
  int plain = 0;
  ORVANE_SEAM_MEMBER(first, int(int));
  ORVANE_SEAM_MEMBER(second, void(const std::string&, double));
  ORVANE_SEAM_MEMBER(third, bool());
};

TEST(SeamList, NamesTheEmptySeamsOfItsOwnCopy) {
  Neighbours n;
  EXPECT_EQ(n.unset(), (std::vector<std::string>{"first", "second", "third"}));
  n.second = [](const std::string&, double) {};
  EXPECT_EQ(n.unset(), (std::vector<std::string>{"first", "third"}));

  // a copy reads its own members: filling the copy leaves the original's list as it was
  Neighbours copy = n;
  copy.first = [](int x) { return x + 1; };
  EXPECT_EQ(copy.unset(), (std::vector<std::string>{"third"}));
  EXPECT_EQ(n.unset(), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(copy.first(1), 2);

  Neighbours moved = std::move(copy);
  moved.third = [] { return true; };
  EXPECT_TRUE(moved.unset().empty());
  n = moved;
  EXPECT_TRUE(n.unset().empty());
  // Emptying a seam puts its name back in the list.
  n.first = nullptr;
  EXPECT_EQ(n.unset(), (std::vector<std::string>{"first"}));
}

}  // namespace
}  // namespace orvane
