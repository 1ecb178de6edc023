// Script prompts: one segment of scenes, and the rolling summary of a segment.
#include <algorithm>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/prompts/llm_prompts_detail.h"

namespace orvane::stages {

using namespace prompts;

namespace {

// ["S1: name", ...] on one line.
std::string scene_labels(const Json& scene_group) {
  Json labels = Json::array();
  for (const Json& scene : scene_group) {
    const Json& id = jget(scene, "scene_id");
    // The id is required and must be a text, while the name may be missing: a scene S1 without a
    // name gives the label "S1: ".
    if (id.is_null()) throw KeyError("'scene_id'");
    if (!id.is_string()) throw TypeError("scene_id must be a text");
    const Json& name = jget(scene, "name");
    std::string label = id.get<std::string>() + ": ";
    if (name.is_string()) label += name.get<std::string>();
    else if (!name.is_null()) label += py::str(name);
    labels.push_back(label);
  }
  return dumps(labels);
}

// Json reports a size of 1 for a plain number or text, which must not pass for one scene, so other
// kinds count as 0.
size_t entry_count(const Json& v) { return v.is_array() || v.is_object() ? v.size() : 0; }

const char* kSegmentPattern = R"({
  "scenes": [
    {
      "scene_id": "S1",
      "location": "地点",
      "time": "时间",
      "characters": ["角色名"],
      "estimated_sec": @R@,
      "beats": [
        {
          "beat_id": "S1-1",
          "action": "详细的画面描述：角色动作、表情、环境变化（不少于30字）",
          "dialogue": [
            {
              "speaker": "角色名",
              "line": "台词"
            },
            {
              "speaker": "角色名",
              "line": "台词"
            }
          ],
          "narration": "旁白（可空）"
        },
        {
          "beat_id": "S1-2",
          "action": "纯动作叙事的画面描述（不少于30字）",
          "dialogue": [],
          "narration": "无对白的beat通过动作和旁白推进剧情（可空）"
        }
      ]
    }
  ]
})";

}  // namespace

// Derives time and beat targets from the settings and writes them into the prompt. With 300
// seconds, 1 episode, 2 scenes in this group and 10 in the outline, p is 300, q is 300*2/10 = 60,
// r is 30, the beat range is 3-6 and the cap is 60 beats.
PromptPair script_segment_prompt(const Json& meta, const Json& outline, const Json& scene_group,
                                 int64_t scene_idx, int64_t total_groups,
                                 const std::string& rolling_summary, const Json& tmpl,
                                 std::optional<int64_t> remaining_beat_quota) {
  const Json t = member_or(meta, "target_total_sec", 300);
  const Json e = member_or(meta, "episode_count", 1);
  // The episode count is raised to at least 1 before the division, so a stored 0 does not divide
  // by zero.
  const int64_t p = round_div(as_double(t), as_double(num_max(e, 1)));
  const int64_t n = static_cast<int64_t>(entry_count(scene_group));
  // Without a usable outline the group's share is unknown, and it is given the time of a whole
  // episode.
  int64_t q = p;
  if (outline.is_object() && !outline.empty()) {
    const int64_t scenes = static_cast<int64_t>(entry_count(jget(outline, "scene_list")));
    q = round_div(static_cast<double>(p * n), static_cast<double>(std::max<int64_t>(1, scenes)));
  }
  const int64_t r = round_div(static_cast<double>(q), static_cast<double>(std::max<int64_t>(n, 1)));
  // One beat stands for a 5-second shot, with a minimum of 4 beats. A total of 60 seconds gives
  // 12, while 12 seconds gives 2 and is raised to 4. This cap covers the whole script, not just
  // the group.
  const Json u_cap = num_max(4, num_floordiv(t, 5));
  const Json cap_secs = num_mul(u_cap, 5);
  // A beat lasts 5 to 10 seconds, so r/10 and r/5 bound the count. The minimum of 3 holds for both
  // ends: a 12-second scene asks for 3-3.
  const int64_t b1 = std::max<int64_t>(3, floordiv(r, 10));
  const int64_t b2 = std::max<int64_t>(3, floordiv(r, 5));

  const std::string T = num_text(t), E = num_text(e), P = std::to_string(p);
  const std::string N = std::to_string(n), Q = std::to_string(q), R = std::to_string(r);
  const std::string U = num_text(u_cap);
  const std::string B = std::to_string(b1) + "-" + std::to_string(b2);
  // The sign in the explanation has to be true for the numbers shown: 62 seconds gives 12 beats,
  // and 60 is less than 62, whereas a raised minimum can exceed the total.
  const char* relation = as_double(cap_secs) >= as_double(t) ? "≥" : "<";

  std::string u = "请基于大纲，为指定场景组撰写完整剧本。\n\n项目设定：\n" + dump(meta);
  u += "\n\n大纲：\n" + dump(outline);
  u += "\n\n本次生成第 " + std::to_string(scene_idx) + "/" + std::to_string(total_groups) +
       " 组场景，包含场景：\n" + scene_labels(scene_group);
  u += "\n\n之前已生成内容的摘要（保持连续性）：\n" +
       (rolling_summary.empty() ? std::string("（本段为开头，无前文摘要）") : rolling_summary);
  u += "\n\n★★★ 时长约束是核心要求，必须严格参照 ★★★";
  u += "\n- 目标总时长：" + T + " 秒，共 " + E + " 集，每集约 " + P + " 秒";
  u += "\n- 本次这组场景（" + N + " 个）的目标时长约 " + Q + " 秒";
  u += "\n- ★每个场景目标时长约 " + R + " 秒，必须有足够的 beat 支撑";
  u += "\n- ★★★ beat数量硬性上限：所有场景的beat总数绝不能超过 " + U + " 个";
  u += "\n  （因为每个beat对应一个5秒镜头，" + U + "个beat×5秒=" + num_text(cap_secs) + "秒" +
       relation + T + "秒）";
  u += "\n  例如：30秒视频最多6个beat，60秒视频最多12个beat";
  u += "\n  ★如果生成的beat总数超过此上限，下游分镜将无法在5秒最低时长内完成，必须删除多余beat";
  // Tests whether a quota was given, not its value, so a quota of 0 is still written out.
  if (remaining_beat_quota) {
    u += "\n- ★★★ 本段剩余beat配额：最多还能生成 " + std::to_string(*remaining_beat_quota) +
         " 个beat（之前已生成部分已占用配额），本段beat数量绝不能超过此配额";
  }
  u += "\n\n要求：";
  u += "\n- 每个场景含 location(地点)、time(时间)、characters(出场角色列表)、estimated_sec(预估时长秒数)";
  u += "\n- ★每个场景必须拆为 " + B + " 个 beat，每个 beat 约对应 5-10 秒画面";
  u += "\n- ★★★ 所有场景的beat总数上限 = " + U + " 个，绝不能超过此数量";
  u += "\n- 每个 beat 含：action(动作/场景描述，要详细具体，不少于50字)、dialogue(对白数组，可为空数组)、narration(旁白，可空)";
  u += R"(
- ★对白策略（智能判断）：根据用户的创意需求和剧情性质决定对白量
  · 对白驱动型（情感剧、悬疑对话等）：每个 beat 安排 2-3 轮自然对话
  · 动作/氛围驱动型（默剧、动作片、MV 等）：dialogue 可以为空数组 []，用 action 和 narration 推进叙事
  · 混合型：有对白的 beat 与纯动作的 beat 交替结合
  · 根据项目设定中的 idea、genre、style 判断属于哪种类型，不要强行添加不符合剧情的对白
- 对白要符合人物性格，自然口语化，不要书面语
- action 是画面描述，要详细描述角色动作、表情、环境变化、镜头可见的信息
  ★action 质量要求（直接影响下游分镜和视频质量）：
  · 具体的肢体动作：写“右手缓缓端起茶杯送到唇边”，而不是只写“喝茶”
  · 角色的情绪状态与表情变化：如“眉头渐渐皱紧，眼神由疑惑转为警惕”
  · 环境细节：光线、天气、道具、空间中的声响与变化
  · 每个 action 不少于50字，确保下游分镜有足够的画面信息
- ★beat 之间的连贯性要求：
  · 每个 beat 的 action 要从上一个 beat 结束时的状态开始
  · 动作不能断层：角色从一个房间到另一个房间，必须有过渡描写
  · 情绪要递进或转折，不能每个 beat 都是同一种情绪状态
- narration 用于补充无法通过动作和对白表达的信息（如时间流逝、心理转折）)";
  u += "\n- ★内容密度自检：" + R + " 秒的场景需要 " + B + " 个 beat，确保剧情不空洞";
  u += "\n- 保持人物语气前后一致，情节与大纲一致";
  u += "\n- 只输出本次这组场景，不要重复之前的内容";
  std::string pattern = kSegmentPattern;
  // The marker must occur in the pattern: if find fails, replace throws out_of_range. The copy
  // above is needed because the literal cannot be changed.
  pattern.replace(pattern.find("@R@"), 3, R);
  u += "\n\n输出如下 JSON：\n" + pattern + "\n";

  return {inject_template(u, tmpl),
          with_stage_line(BASE_SYS,
                          "本阶段：把大纲拓展为完整剧本。内容密度必须足够支撑目标时长，"
                          "每个场景要有充足的节拍。对白根据剧情需要决定，"
                          "可以是丰富对白也可以是无对白纯动作叙事。")};
}

// BASE_SYS tells the model to answer in JSON only, so the closing sentence has to say expressly
// that plain text is wanted.
PromptPair script_summary_prompt(const std::string& segment_text) {
  std::string u =
      "请为以下剧本片段生成不超过300字的摘要，重点保留：已发生的关键情节、各角色的语气与立场、"
      "未解决的悬念。\n\n剧本片段：\n" +
      segment_text + "\n\n只输出摘要正文，不要 JSON，不要解释。";
  return {u, with_stage_line(BASE_SYS, "本任务：为剧本片段生成简洁摘要，用于后续生成的上下文。")};
}

}  // namespace orvane::stages
