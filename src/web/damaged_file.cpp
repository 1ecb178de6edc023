/*
 * Rewords a reader's parse failure by testing for an encoding error, then for too deep nesting,
 * then for a named line and column, and leaves other text to user_message.
 */
#include "web/damaged_file.h"

#include "base/regex.h"
#include "base/utf8.h"
#include "web/error_reply.h"

namespace orvane::web {

std::string parse_failure_words(std::string_view what) {
  if (utf8::contains(what, "codec can't decode")) {
    static const Regex kAt(R"(in position (\d+))");
    const auto m = kAt.search(what);
    // The message counts bytes from 0 and the user from 1, so position 0 is shown as byte 1.
    const std::string from = m ? "第 " + std::to_string(std::stoll(m->group(1)) + 1) + " 个字节起" : "";
    return "文件不是 UTF-8 编码（" + from + "无法读取，可能是 GBK 等其他编码）";
  }
  if (utf8::contains(what, "maximum recursion depth")) return "嵌套层数过多，无法读取";
  static const Regex kPlace(R"(^(.*?): line (\d+) column (\d+) \(char \d+\)$)", Regex::DOTALL);
  if (const auto m = kPlace.search(what)) {
    // the reader's complaint alone, without what a caller put before it
    std::string complaint = m->group(1);
    // Cuts after the last colon and space: "plan.json: Extra data" leaves "Extra data".
    if (const size_t cut = complaint.rfind(": "); cut != std::string::npos) complaint = complaint.substr(cut + 2);
    const std::string reason = utf8::starts_with(complaint, "Unexpected UTF-8 BOM") ? std::string("文件开头有 BOM 标记")
                                                                                      : user_message(complaint);
    return "第 " + m->group(2) + " 行第 " + m->group(3) + " 列：" + reason;
  }
  return user_message(what);
}

}  // namespace orvane::web
