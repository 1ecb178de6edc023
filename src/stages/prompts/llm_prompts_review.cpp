// Review and repair prompts: model review of a stage result, tag-format conversion,
// completion of a partly supplied prompt overview.
#include "stages/prompts/llm_prompts.h"
#include "stages/prompts/llm_prompts_detail.h"

namespace orvane::stages {

using namespace prompts;

// Json turns a braced list into a record when each entry is a pair that starts with a text, so the
// stage names become keys; an entry of another shape would make the whole an array. The table is
// filled at start-up, so the static initialisers of other sources must not read it. The limits of
// 50 characters for an action and 5 seconds for a shot also appear in script_segment_prompt, and
// generation and review drift apart if only one side is changed.
const Json REVIEW_CRITERIA = {
    {"outline", "1.幕次划分与目标时长匹配 2.情节连贯有起承转合 3.人物/场景清单完整 4.与项目设定一致"},
    {"script",
     "1.人物语气前后一致 2.情节与大纲一致 3.无逻辑断裂 4.对白自然 5.无遗漏场景 "
     "6.beat的action不少于50字且含肢体动作/表情/环境 7.beat之间动作连贯无断层 8.情绪有递进变化"},
    {"prompt_overview",
     "1.人物三视图提示词是单个字符串描述白底三角度角色设定图 2.场景图提示词含环境/光照/氛围 "
     "3.分镜镜头时长总和≈目标时长 4.★每个镜头duration_sec≥5秒 5.对白时序在镜头范围内 "
     "6.视频提示词duration_sec与分镜表一致(单位:秒) 7.视频提示词含对白时序 "
     "8.人物/场景/分镜/视频提示词之间一致 9.★镜头景别(shot_type)有变化不能全部相同 "
     "10.★camera镜头运动有变化不能全部相同 11.★相邻镜头有视觉或情绪衔接"},
    {"characters",
     "1.覆盖剧本所有角色 2.three_view_prompt是单个字符串描述白底三角度角色设定图 "
     "3.场景与剧本描述吻合 4.提示词可执行"},
    {"storyboard",
     "1.镜头时长总和≈目标时长 2.★每个镜头duration_sec≥5秒 3.对白时序在镜头范围内 "
     "4.对白speaker在镜头角色内 5.无对白遗漏 6.镜头景别有变化 7.camera运动有变化 8.相邻镜头有衔接"},
    {"video_prompts",
     "1.duration_sec与分镜表一致(单位:秒,视频模型按秒生成) 2.对白与分镜一致 3.视频提示词含对白时序 "
     "4.镜头运动与动作描述一致 5.★video_prompt描述完整运动过程(非静态) "
     "6.★video_prompt有前后镜头衔接 7.★image_prompt景别与分镜表shot_type一致"},
};

// Takes the stage result and the confirmed upstream results as finished text and inserts them
// unchanged. The criteria are passed in and not looked up by stage; the stage name itself only
// appears in the first sentence.
PromptPair review_prompt(const std::string& stage, const std::string& data_json,
                         const std::string& upstream_json, const std::string& criteria) {
  std::string u = "请审核以下「" + stage + "」阶段产物。\n\n待审核产物：\n" + data_json +
                  "\n\n上游已确认产物：\n" + upstream_json + "\n\n审核标准：\n" + criteria +
                  "\n\n请检查是否存在逻辑错误、不一致、遗漏、时序错误等问题。\n输出如下 JSON：\n";
  u += R"({
  "pass": true,
  "issues": ["问题描述1", "问题描述2"],
  "suggestions": ["修改建议1"]
})";
  // The sample above shows "pass" as true next to filled lists, because it is there for the shape.
  // This sentence settles what a result without problems looks like: true with an empty issues
  // list.
  u += "\n若无明显问题，pass 为 true，issues 为空数组。";
  return {u, with_stage_line(BASE_SYS, "本任务：审核某阶段产物的质量与一致性，返回审核结论。")};
}

namespace {

// A complete system text of its own. The conversion must copy what is there, so it does not build
// on BASE_SYS, which casts the model as a director.
const char* kTagParserSys = R"(你是一个标签格式文本解析器，把输入的标签格式提示词总纲文本转换为结构化 JSON dict。
只输出 JSON，不要任何解释、前后缀或 markdown 代码块标记。

【标签格式规范】
1. 顶层用 ═══ 分块，每块有标题行（如「META」「CHARACTERS」「SCENES」「STORYBOARD」「VIDEO_PROMPTS」等）
2. 字段格式：字段名: 值（中英文均可，值可跨行）
3. 多字段可同行用 | 分隔
4. 对白格式：(S1) 描述 says: <d>[Chinese] 台词</d>
5. 无对白镜头：overall_soundscape 仅描述环境音，画面描述无说话动词)";

// For the model to read, not for a parser: the bare word where a number belongs is not valid JSON.
// The dialogue entries have the same four members under storyboard and under video_prompts, and
// these are the names dialogue_hint_of reads, so renaming one would leave its lines with default
// values.
const char* kTagPattern = R"({
  "meta": {
    "title": "项目标题",
    "art_style": "realistic/cinematic/anime/3d_render/watercolor/oil_painting/chinese_ink/illustration/cyberpunk 之一",
    "target_sec": 数字,
    "episodes": 数字,
    "genre": "题材",
    "fps": 数字
  },
  "characters": [
    {
      "name": "角色名",
      "appearance": "外观描述",
      "personality": "性格",
      "role": "身份"
    }
  ],
  "scenes": [
    {
      "scene_id": "S1",
      "name": "场景名",
      "description": "场景描述",
      "image_prompt": "场景图提示词"
    }
  ],
  "storyboard": {
    "shots": [
      {
        "shot_id": "S1-1",
        "scene_id": "S1",
        "shot_type": "特写/近景/中景/全景/远景 之一",
        "duration_sec": 数字,
        "camera": "镜头运动",
        "characters_in_shot": ["角色名"],
        "action": "动作描述",
        "dialogue": [
          {
            "speaker": "角色名",
            "line": "台词",
            "start_sec": 数字,
            "end_sec": 数字
          }
        ],
        "continuation_mode": "anchor/continue_tail 之一"
      }
    ],
    "continuity_rules": {}
  },
  "video_prompts": {
    "shots": [
      {
        "shot_id": "S1-1",
        "shot_mode": "cut",
        "continuation_mode": "anchor",
        "h3_engine": "h3_i2v/h3_ref2va/h3_t2va 之一",
        "duration_sec": 数字,
        "image_prompt": "首帧图提示词",
        "integrated_multimodal_description": "画面、镜头与嵌入对白的完整描述",
        "dialogue_in_video": [
          {
            "speaker": "角色名",
            "line": "台词",
            "start_sec": 数字,
            "end_sec": 数字
          }
        ],
        "overall_soundscape": "环境音与动作声",
        "non_diegetic_music": "背景音乐"
      }
    ]
  },
  "continuity_rules": {},
  "asset_summary": {}
})";

// Rule 5 asks for empty values where the source text has nothing, which, with rule 6, keeps the
// model from filling gaps with invented content.
const char* kTagRules = R"(═══════════ 转换规则 ═══════════
1. 严格保留原文中的所有信息，不要遗漏任何 shot / character / scene
2. 对白必须保留原文格式：(S1) 描述 says: <d>[Chinese] 台词</d>，不要修改或省略
3. 无对白镜头的 overall_soundscape 仅描述环境音/物理动作声
4. 字段值如果是数字（如 duration_sec），转为整数；如果是字符串，保留原文
5. 如果某些字段在原文中找不到，使用空字符串（""）或空数组（[]）
6. 不要捏造原文不存在的内容
7. 不要在 JSON 中包含任何注释或 markdown 标记)";

}  // namespace

// Takes no user template, as the output shape is fixed by kTagPattern. The headed bars mark where
// the input text ends and the instructions begin.
PromptPair local_tag_format_prompt(const std::string& text) {
  std::string u = "请将以下标签格式提示词总纲文本转换为结构化 JSON。\n\n"
                  "═══════════ 输入文本 ═══════════\n" +
                  text +
                  "\n\n═══════════ 输出 JSON 结构（必须严格遵循）═══════════\n" + kTagPattern +
                  "\n\n" + kTagRules + "\n\n★只输出 JSON，不要任何解释或前后缀。";
  return {u, kTagParserSys};
}

// Asks for the complete JSON back and not just the additions, which is why the existing content is
// dumped in full. What to fill in arrives as a ready description, and the system line repeats that
// existing content must stay as it is.
PromptPair po_missing_fields_prompt(const Json& existing_data,
                                    const std::string& missing_fields_desc, const Json& tmpl) {
  std::string u =
      "用户已经提供了部分提示词总纲内容，但缺少一些字段。请只补全缺失的部分，已有内容保持原样不要修改！"
      "\n\n已有内容：\n" +
      dump(existing_data) + "\n\n需要补全的内容：\n" + missing_fields_desc + R"(

要求：
1. 输出完整的JSON，包含已有内容（原样保留）+ 你补全的缺失字段
2. 绝对不要修改、删除、改写任何已有内容！
3. 补全的内容要与已有内容保持一致
4. 补全的内容尽量简单合理即可

只输出完整JSON：
)";
  return {inject_template(u, tmpl),
          with_stage_line(LOCAL_BASE_SYS,
                          "本阶段：用户已提供部分内容，请只补全缺失的字段，绝对不要修改已有内容。")};
}

}  // namespace orvane::stages
