// Storyboard prompts: the full variant and the one for the small local model.
#include "stages/llm_prompts.h"
#include "stages/llm_prompts_detail.h"

namespace orvane {

using namespace prompts;

namespace {

// Hands out a reference, so the fallback is static and outlives the call. A null value thus loops
// zero times instead of needing a check at the caller.
const Json& list_of(const Json& rec, std::string_view key) {
  static const Json empty = Json::array();
  const Json& v = jget(rec, key);
  return v.is_null() ? empty : v;
}

// The literal opens with two line breaks, which set the requirements apart from the duration line
// they are appended to.
const char* kLocalRequirements = R"(

要求：
1. 剧本中每个beat对应一个shot，一一对应，不要遗漏
2. 每个shot字段：
   - shot_id: 对应beat_id，如S1-1, S1-2
   - scene_id: 对应场景id
   - duration_sec: 固定填6秒（5-8秒之间即可）
   - shot_type: 中景/近景/特写/全景 任选，交替使用不要全一样
   - camera: 固定镜头/慢推/慢拉/跟拍 任选，交替使用不要全一样
   - action: 直接抄beat里的action即可
   - dialogue: 直接抄beat里的dialogue数组即可
   - narration: 直接抄beat里的narration即可
3. 不要添加额外复杂字段，保持简单

输出JSON格式（只输出JSON，顶层只有shots数组）：
{
  "shots": [
    {"shot_id": "", "scene_id": "", "duration_sec": 6, "shot_type": "中景", "camera": "固定镜头", "action": "", "dialogue": [], "narration": ""}
  ]
}
)";

}  // namespace

PromptPair local_storyboard_prompt(const Json& /*meta*/, const Json& script, const Json& characters,
                                   const Json& /*scenes*/, const Json& target_sec,
                                   const Json& tmpl) {
  Json chars = Json::array();
  // Of each character just name and tag are copied, which keeps other fields out of the prompt;
  // the script goes in whole.
  for (const Json& c : list_of(characters, "characters"))
    chars.push_back({{"name", jget(c, "name")}, {"tag", jget(c, "tag")}});
  std::string u = "请根据剧本，把每个beat拆分成一个镜头。\n\n剧本：\n" + _dump(script);
  u += "\n\n人物：\n" + _dump(chars);
  u += "\n\n目标总时长：" + num_text(target_sec) + " 秒";
  u += kLocalRequirements;
  // The template is applied to the finished user text, after data and requirements; the system
  // text does not pass through it.
  return {_inject_template(u, tmpl),
          with_stage_line(LOCAL_BASE_SYS, "本阶段：把剧本拆分成简单的分镜表，每个beat对应一个镜头。")};
}

}  // namespace orvane
