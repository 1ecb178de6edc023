// The language-model tools' call arguments, the storyboard split request and the tolerant
// reading of its reply.
#include <cmath>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "stages/parse/text_rules.h"
#include "tools/tool_inject_detail.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {

using namespace detail;

namespace {

std::string join_lines(std::initializer_list<const char*> lines) {
  std::string out;
  bool first = true;
  // The flag, not a test for an empty result, decides on the newline, so a leading blank line
  // keeps its line break. No newline follows the last line.
  for (const char* l : lines) {
    if (!first) out += "\n";
    out += l;
    first = false;
  }
  return out;
}

// A prompt from the map, trimmed; the fallback as stored when it comes out empty.
std::string prompt_or(const Json& params, const char* key, const std::string& fallback) {
  const Json& v = jget(params, key);
  // Falsy values take the fallback quietly; a truthy value that isn't text throws below instead of
  // being converted.
  if (!truthy(v)) return fallback;
  if (!v.is_string()) throw TypeError(std::string("'") + key + "' 不是文本: " + py::repr(v));
  std::string t = utf8::strip(v.get<std::string>());
  return t.empty() ? fallback : t;
}

// The default covers three cases: params that aren't an object, a missing key, and a value that
// saturated_int() gives no number for.
int64_t int_or(const Json& params, const char* key, int64_t def) {
  if (!params.is_object() || !params.contains(key)) return def;
  return saturated_int(params[key]).value_or(def);
}

double number_or(const Json& params, const char* key, double def) {
  if (!params.is_object() || !params.contains(key)) return def;
  const Json& v = params[key];
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_string()) return def;
  return py::try_float(v).value_or(def);
}

// Python's min(a, b) and max(a, b): the first unless the second compares below / above it.
double py_min(double a, double b) { return b < a ? b : a; }
double py_max(double a, double b) { return b > a ? b : a; }

// Three backquotes, an optional "json", and the shortest object up to three more.
std::string fence_pattern() { return stages::textrules::with_spaces(R"(```(?:json)?\s*(\{.*?\})\s*```)"); }

// An empty optional sends parse_storyboards() on to its next attempt. Any JSON object counts as a
// success, even one with neither key: it gets the default title and an empty list, and the search
// stops there.
std::optional<StoryboardSplit> result_of(std::string_view text) {
  Json doc;
  try {
    doc = parse_json(text);
  } catch (const Exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  StoryboardSplit r;
  r.title = doc.contains("title") ? doc["title"] : Json("未命名");
  r.storyboards = doc.contains("storyboards") && truthy(doc["storyboards"]) ? doc["storyboards"] : Json::array();
  return r;
}

}  // namespace

// Used when custom_prompt is missing or blank. The keys are the ids of the LLM tools in the
// records, so a new tool of that kind needs an entry here and in the system prompts.
const Json LLM_DEFAULT_CUSTOM_PROMPTS = {
    {"llm_outline", "请生成一部短剧的大纲。主题与要求请见上下文/系统提示词。"},
    {"llm_script", "请根据上游大纲生成分镜剧本。"},
    {"llm_prompt_overview", "请根据上游剧本生成提示词总纲。"},
    {"llm_extract", "请从上游提示词总纲中提取角色与场景描述。"},
};

const Json LLM_DEFAULT_SYSTEM_PROMPTS = {
    {"llm_outline",
     "你是一位资深短剧编剧，擅长构建紧凑有力的故事大纲。请根据用户给出的项目要求，输出结构清晰的大纲，包含：主题、主要角色"
     "（姓名+外貌+性格）、分集剧情梗概、整体基调。只输出大纲正文，不要任何解释或前后缀。"},
    {"llm_script",
     "你是一位专业短剧编剧，擅长对白与场景描写。请根据上游大纲输出具体剧本，包含：场景描述、人物动作、人物对白。格式：每场以"
     "【场景N】开头，列出场景描述与对白。只输出剧本正文，不要任何解释。"},
    {"llm_prompt_overview",
     join_lines({"你是一位 AI 提示词工程师兼影视导演，精通文生图/文生视频模型的提示词工程。请根据上游剧本生成提示词总纲，包含：",
                 "1. 角色立绘提示词（每位角色的中文描述+英文关键词）", "2. 场景图提示词（每个场景的中文描述+英文关键词）",
                 "3. 分镜提示词（每个镜头的画面描述+英文关键词）",
                 "输出结构化文本，便于下游生图/生视频节点直接使用。只输出总纲正文。"})},
    {"llm_extract",
     join_lines({"你是一位 AI 提示词工程师。请从上游提示词总纲中提取可直接用于生图的角色描述与场景描述。输出格式：",
                 "【角色】姓名：外貌描述（英文关键词）", "【场景】场景名：环境描述（英文关键词）", "只输出提取结果，不要解释。"})},
};

// The keys "title" and "storyboards" in this sample are the ones result_of() reads, so the two
// must change together. The text forbids code fences, yet parse_storyboards() still accepts them.
const std::string STORYBOARD_SPLIT_SYSTEM_PROMPT = join_lines({
    "你是一位资深影视导演兼AI提示词工程师，精通将剧本拆分为可执行的连续分镜序列。",
    "请根据用户提供的剧本/提示词总纲，拆分为连续的分镜序列，输出**严格的JSON格式**。",
    "",
    "输出格式（只输出JSON，不要任何解释、前后缀或markdown代码块标记）：",
    "{",
    "  \"title\": \"作品标题\",",
    "  \"storyboards\": [",
    "    {",
    "      \"index\": 1,",
    "      \"scene\": \"场景简述（一句话）\",",
    "      \"characters\": [\"出场角色名\"],",
    "      \"image_prompt\": \"用于文生图的完整提示词：画面构图+角色外貌细节+场景环境+光影风格，中英文关键词混合，要详细到能生成单帧画面\",",
    "      \"video_prompt\": \"用于图生视频的运镜/动作提示词：镜头运动(推/拉/摇/移/跟)角色动作表情时间变化\",",
    "      \"negative_prompt\": \"negative quality, blurry, deformed, lowres, watermark\",",
    "      \"duration\": 5",
    "    }",
    "  ]",
    "}",
    "",
    "创作要求：",
    "1. 每个分镜时长3-8秒，分镜数量要完整覆盖剧情起承转合，不要遗漏关键情节",
    "2. image_prompt 必须包含角色的完整外貌描述（发型/服装/体型/特征），保证多分镜间角色一致",
    "3. video_prompt 描述镜头如何运动、角色做什么动作、画面如何变化",
    "4. 场景过渡要自然，符合剧情节奏和情绪起伏",
    "5. 所有分镜的画面风格、色调保持统一",
    "6. 如果用户指定了分镜数量，尽量贴近该数量；否则根据剧情自然划分（通常5-15个）",
});

LlmRequest LlmRunArgs::request() const {
  LlmRequest r;
  r.custom_prompt = custom_prompt;
  r.system_prompt = system_prompt;
  // The cast loses nothing for arguments from the two builders below: one clamps to 64..8192, the
  // other sets 4096.
  r.max_tokens = static_cast<int>(max_tokens);
  r.temperature = temperature;
  if (!model_key.is_null()) r.model_key = as_text(model_key);
  return r;
}

LlmRunArgs build_llm_prompts(std::string_view tool_id, const Json& params) {
  if (!is_llm_tool(tool_id)) throw ValueError("非 LLM 工具: " + std::string(tool_id));
  const std::string id(tool_id);
  LlmRunArgs a;
  a.custom_prompt = prompt_or(params, "custom_prompt", jstr(LLM_DEFAULT_CUSTOM_PROMPTS, id));
  a.system_prompt = prompt_or(params, "system_prompt", jstr(LLM_DEFAULT_SYSTEM_PROMPTS, id));
  // Clamps to 64..8192: 20 becomes 64, 100000 becomes 8192, and a missing key gives 2048.
  a.max_tokens = std::max<int64_t>(64, std::min<int64_t>(8192, int_or(params, "max_tokens", 2048)));
  // The argument order decides what NaN becomes: it compares false with 1.0, so py_min keeps 1.0.
  // Ordinary values are clamped, 1.7 to 1.0 and -0.2 to 0.0.
  a.temperature = py_max(0.0, py_min(1.0, number_or(params, "temperature", 0.8)));
  const Json& key = jget(params, "model_key");
  // A falsy key is stored as null, and request() then leaves its own model_key untouched.
  a.model_key = truthy(key) ? key : Json();
  return a;
}

LlmRunArgs build_storyboard_split_prompt(const Json& params) {
  const std::string upstream = prompt_or(params, "custom_prompt", "请根据上下文生成分镜序列。");
  const int64_t count = int_or(params, "storyboard_count", 0);
  const int64_t duration = int_or(params, "duration_per_scene", 5);
  // Zero, which is also the form's default, and negative counts leave the number of shots to the
  // model.
  const std::string hint =
      count > 0 ? "请生成约 " + std::to_string(count) + " 个分镜。" : std::string("请根据剧情自然划分分镜数量。");
  LlmRunArgs a;
  a.custom_prompt = "请将以下剧本/总纲拆分为连续分镜序列。" + hint + "每个分镜时长约" + std::to_string(duration) +
                    "秒。\n\n【剧本/总纲内容】\n" + upstream;
  a.system_prompt = prompt_or(params, "system_prompt", STORYBOARD_SPLIT_SYSTEM_PROMPT);
  // Fixed here: max_tokens and temperature in params have no effect on the split request.
  a.max_tokens = 4096;
  a.temperature = 0.7;
  return a;
}

// Tries three readings from strictest to loosest: the whole reply, the object inside a code fence,
// then everything between the outermost braces. The first that parses as an object wins; if none
// does, the result has a null title and an empty list.
StoryboardSplit parse_storyboards(std::string_view llm_text) {
  const StoryboardSplit none{Json(), Json::array()};
  if (llm_text.empty()) return none;
  const std::string text = utf8::strip(llm_text);
  if (auto r = result_of(text)) return *r;
  // DOTALL lets the lazy group run across line breaks; without it an object spread over several
  // lines inside the fence wouldn't match.
  const Regex fence(fence_pattern(), Regex::DOTALL);
  if (auto m = fence.search(text)) {
    if (auto r = result_of(m->group(1))) return *r;
  }
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  // Covers JSON wrapped in prose. In the reply Here: {"title":"a"} done, open is 6 and close is
  // 18, so 13 characters are parsed. The test close > open rejects a reply whose last closing
  // brace comes before its first opening one.
  if (open != std::string::npos && close != std::string::npos && close > open)
    if (auto r = result_of(std::string_view(text).substr(open, close - open + 1))) return *r;
  return none;
}

}  // namespace orvane::tools
