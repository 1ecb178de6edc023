// Setup and outline prompts.
#include <algorithm>

#include "core/config.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/prompts/llm_prompts_detail.h"

namespace orvane::stages {

using namespace prompts;

// Builds the two opening prompt pairs: one asks the model to complete a project record, the other
// asks it to expand such a record into an outline. Both functions turn the numbers into text
// first, write a Chinese user prompt around them, and close with a literal JSON sample of the
// wanted answer. The user text then goes through inject_template with the caller's template, while
// the system text joins BASE_SYS to one line naming the stage. Neither keeps state, and neither
// needs the other to be called first.
PromptPair setup_prompt(const std::string& idea, const Json& target_sec, const Json& episodes,
                        const std::string& genre, const std::string& style, const Json& tmpl) {
  const int fps = VIDEO_FPS;
  const std::string T = num_text(target_sec);
  // The length is also shown in minutes: 90 seconds divided by 60.0 gives 1.5.
  const std::string M = one_decimal(as_double(target_sec) / 60.0);
  const std::string E = num_text(episodes);

  std::string u = "请根据以下用户输入，完善短剧项目设定。\n\n用户想法/大纲：\n" + idea;
  u += "\n\n目标总时长：" + T + " 秒（约 " + M + " 分钟）";
  u += "\n集数：" + E;
  u += "\n题材（可空）：" + genre;
  u += "\n风格基调（可空）：" + style;
  u += "\n\n请推断并补全缺失字段（如题材/风格），输出如下 JSON：\n";
  // The raw string is closed and reopened around each number, so T, E and fps land in the sample
  // as unquoted JSON values. The sample text uses full-width brackets; an ASCII closing bracket
  // followed by a quote would end the literal early.
  u += R"({
  "title": "剧名（简短有力）",
  "genre": "题材类型",
  "style": "风格基调（如：写实/悬疑/温暖/冷峻）",
  "synopsis": "一句话故事梗概（30-60字）",
  "target_total_sec": )" + T + R"(,
  "episode_count": )" + E + R"(,
  "fps": )" + std::to_string(fps) + R"(,
  "notes": "创作备注或风格要点"
})";
  u += "\n";
  // The first half of the pair is the user text, the second the system text.
  return {inject_template(u, tmpl),
          with_stage_line(BASE_SYS, "本阶段：根据用户想法完善项目设定。")};
}

// Derives the per-episode length and the event counts from meta, then repeats them through the
// prompt so that prose, self-check and JSON sample state the same numbers.
PromptPair outline_prompt(const Json& meta, const Json& tmpl) {
  const Json t = member_or(meta, "target_total_sec", 300);
  const Json e = member_or(meta, "episode_count", 1);
  // The divisor is raised to at least 1, so an episode count of 0 cannot divide by zero. With 240
  // seconds and 2 episodes p is 120.
  const int64_t p = round_div(as_double(t), as_double(num_max(e, 1)));
  // One key event per 15 seconds is the minimum and one per 8 seconds the upper suggestion, with
  // floors of 3 and 4 for short episodes. For p = 120 this gives 8 and 15; for p = 15 the quotient
  // 1 is raised to 3.
  const int64_t k1 = std::max<int64_t>(3, floordiv(p, 15));
  const int64_t k2 = std::max<int64_t>(4, floordiv(p, 8));
  const std::string T = num_text(t), E = num_text(e), P = std::to_string(p);
  const std::string M = one_decimal(as_double(t) / 60.0);
  const std::string K1 = std::to_string(k1), K2 = std::to_string(k2);
  const std::string G = jstr(meta, "genre"), S = jstr(meta, "style");

  std::string u = "请基于以下项目设定，创作短剧大纲。\n\n项目设定：\n" + dump(meta);
  u += "\n\n★★★ 时长与集数是核心约束，必须严格参照 ★★★";
  u += "\n- 目标总时长：" + T + " 秒（约 " + M + " 分钟）";
  u += "\n- 集数：" + E + " 集";
  u += "\n- 每集目标时长：约 " + P + " 秒";
  u += "\n- ★每集对应一幕，共 " + E + " 幕，每幕内容必须足够支撑 " + P + " 秒的视频时长";
  u += "\n\n要求：";
  u += "\n- ★按集数切分幕次：" + E + " 集 = " + E + " 幕，每幕对应一集，每幕目标时长 " + P + " 秒";
  u += "\n- 每幕的 summary 必须详细（至少100字），说清本集的主要情节走向";
  u += "\n- 每幕的 key_events 至少 " + K1 + " 个，建议 " + K1 + "-" + K2 +
       " 个，每个事件要具体（不是一个词，而是一句描述）";
  u += "\n- 每幕标注 target_sec（目标时长），所有幕的 target_sec 之和应约等于 " + T + " 秒";
  // The scene range is two to three per episode, so 3 episodes ask for 6-9 scenes.
  u += "\n- 每幕可包含 2-3 个场景，在 scene_list 中列出（" + E + " 集共约 " +
       num_text(num_mul(e, 2)) + "-" + num_text(num_mul(e, 3)) + " 个场景）";
  u += "\n- 列出主要人物清单（含角色定位与一句话特征）";
  u += "\n- 情节要有起承转合，符合" + G + "题材与" + S + "风格";
  u += "\n- ★内容密度自检：" + P + " 秒的视频约需要 " + K1 + "-" + K2 +
       " 个有效剧情节拍，确保 key_events 数量足够";
  u += "\n\n输出如下 JSON：\n";
  u += R"({
  "premise": "一句话故事前提",
  "themes": ["主题1", "主题2"],
  "acts": [
    {"act": 1, "title": "幕标题", "target_sec": )" + P +
       R"(, "summary": "本幕详细摘要（至少100字，说清本集的主要情节走向、角色弧光和核心冲突）", "key_events": ["具体事件1（一句描述）", "具体事件2（一句描述）", "具体事件3（一句描述）", "具体事件4（一句描述）", "具体事件5（一句描述）", "具体事件6（一句描述）"]}
  ],
  "character_list": [
    {"name": "角色名", "role": "主角/配角/反派", "one_line": "一句话特征"}
  ],
  "scene_list": [
    {"scene_id": "S1", "name": "场景名", "one_line": "一句话描述"}
  ]
})";
  u += "\n";
  return {inject_template(u, tmpl),
          with_stage_line(BASE_SYS,
                          "本阶段：把项目设定拓展为结构化大纲。按集数和时长切分幕次，"
                          "内容密度必须足够支撑目标时长。")};
}

}  // namespace orvane::stages
