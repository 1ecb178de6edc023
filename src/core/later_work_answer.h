// The user's answer to the question asked before an action takes away finished later work:
// read once by the route, carried as it is to the commit and the resets that act on it.
#pragma once

namespace orvane {

enum class LaterWorkAnswer {
  // 清空后续: the later work built on the changed result is reset.
  reset,
  // 保留后续: the later work stays, each part marked as made from the earlier result.
  keep_and_mark,
  // 取消: the action does not go; nothing is reset or marked.
  cancel,
};

}  // namespace orvane
