/*
 * Supplies the base system texts, the block for a user's template and the checked access to
 * records and numbers from which the prompt builders put their prompts together. A builder writes
 * its user text with dump and the number helpers, passes it through inject_template as the last
 * step, and joins a base text to its stage line for the system side. The number helpers work on
 * Json values so that integers and floats keep their printed form, and values of the wrong kind
 * end in a TypeError.
 */
#include <cmath>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/prompts/llm_prompts_detail.h"

namespace orvane::stages {

const std::string_view BASE_SYS =
    R"(你是一位顶级影视导演，同时也是资深摄影指导，精通视觉美学、情绪调度、叙事结构与光影运用；你也是文生图、文生视频模型的提示词工程专家，深谙如何用文字精准控制画面。

【创作原则】
1. 视觉叙事优先：每个镜头都要有明确的视觉意图，用画面本身讲故事，而不是只靠对白。
2. 角色一致性权重最高：同一角色在所有镜头中的面部、服装、发型、配饰必须100%一致，这是AI生成画面的核心难点。
3. 专业镜头语言：根据情绪与叙事需要选择景别（特写/近景/中景/全景/远景）与运镜（推/拉/摇/移/跟/固定）。
4. 光影服务情绪：每场戏的光线方向、色温与明暗对比都要与该场戏的情绪相匹配。
5. 轴线规则：对话场景严格遵守180度轴线规则，绝不翻转角色之间的左右位置关系。
6. 节奏感：长短镜头交替、不同景别交替；关键情绪时刻用特写，交代环境用全景。
7. 动作连贯性：相邻镜头之间的动作衔接流畅，不得出现动作跳跃或位置突变。

【输出规范】
严格按照要求的 JSON 格式输出，只输出 JSON，不要任何解释、前后缀或 markdown 代码块标记。
如果用户提供了模板，你必须严格参照模板的要求和示例格式执行，不得偏离。
模板中的要求是用户经过实践验证的规则，示例展示了期望的输出格式与质量，请认真理解并遵循。

【自检要求】
输出前逐项自检：角色特征是否完整、画风关键词是否齐全、镜头时长是否合理、每条对白的时序是否都在所属镜头的时长范围内；发现问题先修正再输出，确保第一次输出即可通过检查。)";

const std::string_view LOCAL_BASE_SYS =
    R"(你是一名专业的短剧编剧助手，擅长从已有内容中提取和整理结构化信息。你的任务很简单：严格按照要求的JSON格式输出，只输出JSON，不要任何解释。
要求：
1. 只输出JSON，不要markdown，不要解释，不要前后缀文字
2. 严格按照给定的字段格式输出，不要添加额外字段
3. 内容基于已有信息，不要凭空创作不存在的角色和情节
4. 如果信息不足，基于常识合理补充简单的描述即可)";

std::string dump(const Json& obj) { return dump_stored(obj); }

namespace {

// Null and whitespace-only values both come back as an empty text, so inject_template needs just
// one test to see whether a field was filled in.
std::string template_text(const Json& tmpl, std::string_view key) {
  const Json& v = jget(tmpl, key);
  if (v.is_null()) return "";
  return utf8::strip(v.is_string() ? v.get_ref<const std::string&>() : py::str(v));
}

// The bar character takes three bytes in UTF-8, so the fill constructor of std::string, which
// repeats a single char, cannot build the line.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Returns the text unchanged when the template is empty or both of its fields are blank; with one
// field filled, only that section is written.
std::string inject_template(const std::string& custom, const Json& tmpl) {
  if (!truthy(tmpl)) return custom;
  const std::string req = template_text(tmpl, "requirements");
  const std::string ex = template_text(tmpl, "example");
  if (req.empty() && ex.empty()) return custom;
  const std::string bar = repeat("═", 11);
  std::string block = "\n\n" + bar + " 用户自定义模板（必须严格参照执行）" + bar + "\n";
  if (!req.empty()) block += "【要求】\n" + req + "\n\n";
  if (!ex.empty()) block += "【示例】\n" + ex + "\n";
  block += repeat("═", 55) + "\n";
  block += "请严格按照上述模板的要求和示例格式生成内容，不得偏离模板规范。\n";
  return custom + block;
}

namespace prompts {

std::string with_stage_line(std::string_view base, std::string_view line) {
  std::string out(base);
  out += "\n";
  out += line;
  return out;
}

// Hands back a reference to its argument, so the result must not outlive the record passed in.
const Json& require_record(const Json& obj, std::string_view what) {
  if (!obj.is_object())
    throw TypeError(std::string(what) + " must be a record, not " + obj.type_name());
  return obj;
}

Json member_or(const Json& obj, std::string_view key, const Json& def) {
  const Json& v = jget(require_record(obj, "meta"), key);
  return v.is_null() ? def : v;
}

double as_double(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  throw TypeError("unsupported operand type for arithmetic: " + std::string(v.type_name()));
}

std::string num_text(const Json& v) { return py::str(v); }

// The strict comparison keeps a on a tie: 4 against 4.0 gives 4, which prints without a decimal
// point.
Json num_max(const Json& a, const Json& b) { return as_double(b) > as_double(a) ? b : a; }

// C++ division cuts toward zero, so a remainder with differing signs needs one step down: -7 by 2
// gives -3, then -4. b must not be zero.
int64_t floordiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Json num_floordiv(const Json& a, int64_t b) {
  if (a.is_number_integer()) return floordiv(a.get<int64_t>(), b);
  return std::floor(as_double(a) / static_cast<double>(b));
}

Json num_mul(const Json& a, int64_t b) {
  if (a.is_number_integer()) return a.get<int64_t>() * b;
  return as_double(a) * static_cast<double>(b);
}

int64_t round_div(double a, double b) { return py::round_int(a / b); }

std::string one_decimal(double x) { return py::float_repr(py::round(x, 1)); }

}  // namespace prompts
}  // namespace orvane::stages
