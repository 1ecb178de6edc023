// A stored file that does not read as JSON, told in the user's words: where it breaks and why.
#pragma once

#include <string>
#include <string_view>

namespace orvane::web {

// The reason a parse of a stored text failed, in Chinese: "第 L 行第 C 列：<reason>" when the
// reader named the place, else the reason alone ("文件不是 UTF-8 编码…", "嵌套层数过多").
// `what`: the reader's own message ("Expecting ',' delimiter: line 3 column 21 (char 40)").
std::string parse_failure_words(std::string_view what);

}  // namespace orvane::web
