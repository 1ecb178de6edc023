// Storyboard prompts: the full variant and the one for the small local model.
#include <vector>

#include "base/errors.h"
#include "base/utf8.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/prompts/llm_prompts_detail.h"

namespace orvane::stages {

using namespace prompts;

namespace {

// A list member of a record (absent or null: empty); TypeError when `rec` is no record.
Json list_of(const Json& rec, std::string_view key) { return member_or(rec, key, Json::array()); }

// Requirements for the small model, which is asked to copy beats into shots instead of planning
// them. local_storyboard_prompt appends this text as it stands, without fill, so the braces are
// literal JSON and a {T} marker added here would reach the model unreplaced. The leading line
// breaks separate it from the target length written just before it.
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

// Blocks 8 to 12 of the full storyboard prompt; {T} {M} {L} {H} {N} are filled in.
const char* kFullRules = R"(

★时长分配（核心约束，必须严格遵守）：
- 目标总时长：{T} 秒
- ★镜头数量上限：{M} 个（每个镜头最低5秒，所以最多 {M} 个镜头）
- ★每个镜头 duration_sec 范围：5-10秒（8秒最佳，10秒弹性容忍，H3模型稳定区间）
- ★长短结合：不要所有镜头都一样长，应该有5秒短镜头和8-10秒长镜头交替
- ★★★ 镜头时长10秒弹性上限铁律（H3模型稳定性，最高优先级）★★★
  · 每个镜头的 duration_sec 最多10秒：8秒最佳，10秒可以容忍，超过10秒一律禁止
  · 原因：视频模型在720p下超过10秒会显存溢出卡死，在416x736下10秒是安全的
  · 镜头时长不再按镜头类型区分：旧规则中对话8秒、打斗10秒、空镜15秒的上限全部作废
  · 内容确实需要更长时间时，拆成子镜头，shot_id 加后缀 -A、-B、-C（如 S1-3-A、S1-3-B），每个子镜头5-10秒（8秒最佳）
  · 子镜头可灵活组合，如 7+5、6+6、8+5+5、5+5+5、10+5，总和约等于内容实际需要的时长
  · 前一个子镜头的结尾姿态必须等于后一个子镜头的开头姿态
- ★所有 duration_sec 之和必须 ≈ {T} 秒（误差≤±10%），绝不能超过 {H} 秒
- 如果 {N} 个beat导致平均时长不足5秒，请合并beat减少镜头数量
- 参考分配：{L}-{M} 个镜头，总时长 {T} 秒

要求（务必严谨）：
- 把每个场景拆为若干镜头(shot)，每个镜头分配 duration_sec(秒)，★每个镜头 duration_sec 必须 ≥ 5
- 所有镜头的 duration_sec 之和应约等于目标总时长 {T} 秒（误差≤±10%）
- 每个镜头含：shot_type(景别:特写/近景/中景/全景/远景)、duration_sec、characters_in_shot(出场角色)、elements_in_shot(涉及的资产标签列表)、character_views(每个角色的视角标注)、action(动作描述)、dialogue(对白数组,含speaker/line/start_sec/end_sec，可为空数组)、camera(镜头运动)

★镜头叙事逻辑（核心质量要求，直接决定作品品质）：
1. 每个镜头都要有叙事功能：交代信息、推进剧情、揭示情绪或营造氛围，不要无意义的填充镜头
2. 相邻镜头之间要有视觉或情绪上的关联：如角色看向某处，下一个镜头就是他看到的东西；紧张情绪延续或形成对比
3. 节奏交替：快与慢、近与远、静与动交替出现
4. 镜头运动要有目的：推镜强调情绪、拉镜释放情绪，摇镜或俯仰展示空间，手持晃动制造紧张感或纪实感，固定镜头表现平静或专注；不要所有镜头都用同一种运镜
5. shot_type 要贴合内容并有变化（不要全是中景）：特写表现细节或情绪，近景用于对话或表情，中景用于动作或互动，全景交代环境或人物关系，远景营造氛围或用于开场

★★★ V1.0.8 B3 镜头运用专业化（顶级导演镜头语言库，必须根据剧情选用）★★★
【对话场景】
- 正反打：说话者用近景或特写，听者用反向近景；严格遵守180度轴线规则，摄影机始终在两人连线的同一侧；适用于严肃对谈、情感交流、审讯、对峙
- 过肩镜头：从A的肩后拍向B；适用于对话开场、建立空间关系、引入正反打
- 主观视角：呈现角色眼中所见；适用于沉浸感、悬疑、惊吓
- 双人镜头：两人同处中景或全景；适用于对话开场、展现关系、情感高潮
【动作场景】
- 跟拍：跟随角色移动，保持速度感
- 环绕：围绕角色旋转，强化气势或紧张感
- 升降：镜头升起或下降，展示空间或权力关系
- 甩镜变焦：快速甩动或急推，制造冲击感
【情绪场景】
- 缓慢推进：情绪酝酿、内心挣扎
- 缓慢拉远：孤独感、收尾
- 固定长镜头：凝视、时间凝固
- 手持晃动：紧张、不安
★镜头选择原则：镜头运动必须服务于叙事和情绪，不能为运动而运动★

★★★ V1.0.8 B4 台词服务剧情（台词分配服务于剧情表达和镜头设计）★★★
1. 只有在有明确情绪动机时才安排角色说话
2. 长台词拆成短句，并配合动作和表情的变化
3. 关键台词用特写或近景；日常对话用中景或近景正反打；内心独白用主观镜头或特写配缓慢推进
4. start_sec 要给角色进入状态留出时间，不要从0开始（参考值 1.5）
5. 说话时要有肢体语言配合
6. 关键情绪时刻可以用0.5-1秒的沉默代替台词
7. 台词要口语化，每句只传达一个核心信息
★台词是剧情的载体，不是信息的堆砌。每句台词都必须推动剧情或揭示角色★

★★★ V6.1 6.H 镜头空间连续性铁律（瞬移禁令·一镜优先·30度角规则）★★★
问题：每个镜头都是以场景图为参考单独生成的（多参考图视频生成），同一场景中同一角色如果在下一个镜头里换了位置，看起来就像瞬移，这个镜头就废了。
铁律1（最高优先级）·一镜优先：角色在同一地点的连续动作和台词，只要能在10秒内完成，就保持为一个镜头。判断方法：动作时间 + 说话时间（中文约每秒4个字）+ 反应停顿 ≤ 10秒（最好 ≤ 8秒）。例：起身1.5秒 + 走到门口2秒 + 说一句7个字的台词约2秒 = 5.5秒，一个镜头即可。只有内容确实超过10秒才拆分。
铁律2·禁止瞬移：同一场景的相邻镜头中，角色保持原来的位置，除非画面中有移动动作交代过渡。
铁律3·30度角规则：同一角色、同一空间内的切镜，必须至少满足以下一条，否则两个镜头必须合并：
  A. 景别变化至少两级（如中景→特写、全景→近景）
  B. 机位角度变化至少30度
  C. 插入另一个人的反应镜头
  D. 插入主观镜头或道具特写
  E. 该镜头标记为 continuation_mode "continue_tail"
铁律4：反应镜头之后切回原角色时，必须写明该角色的准确位置和姿态。
铁律5：子镜头之间（如 S2-3-A / S2-3-B），A 的结尾姿态等于 B 的开头姿态，位置不变，B 的 action 必须以"承接上一镜姿态：..."开头描述起始姿态。

★★★ V6.1 6.I 对白锁（台词防污染铁律）★★★
问题：视频模型可能会说出剧本里没有的话。
铁律1：有对白的镜头，action 中写明谁在说话，并写明其他每个人都不说话、嘴唇闭合、没有说话动作。
铁律2：有对白的镜头，action 中必须写明"角色只说以下台词内容，不说其他任何话，不发出非台词的声音"；禁止模糊说话（角色说了些什么、低声回应之类），要么给出台词，要么角色保持沉默。
【铁律3·无对白镜头静默规则（V6.3.1根因修复）】视频模型是音画同步生成的，画面描述中任何与说话相关的词（对白、说话、嘴唇、嘴、说），哪怕是否定句，都会触发说话。因此无对白镜头的 action 和效果描述中，不得出现任何关于说话、嘴唇或嘴的描述；环境音描述只写环境声和物理声音；禁止写"No dialogue"、"lips closed"、"no speaking"、"所有角色嘴唇闭合"之类的短语。流水线最后虽然有清理步骤，但这不是你违反规则的理由。
铁律4·时序：台词开始前留0.3-0.5秒的口型准备（start_sec 不能为0，也不能恰好在动作结束的瞬间），台词结束后留0.3-0.5秒（end_sec 不能是镜头的最后一刻），不同说话人轮换之间留0.3-0.8秒。

★★★ V6.1 6.J 续接模式标记（continuation_mode）★★★
每个镜头都必须带 continuation_mode 字段：
- "anchor"（默认）：以场景图和角色图为参考，用多图参考模式（ref2va）生成。适用于：每个场景的第一个镜头、新的位置或构图、反应镜头、特写镜头、插入镜头，以及剧烈动作（快速出拳、转身、奔跑、摔倒、打斗）——剧烈动作禁止使用 continue_tail。
- "continue_tail"：承接上一个 anchor 或 continue_tail 镜头的结尾动作和姿态。流水线把上一个片段的最后一帧作为首帧，只用这一张图生成（引擎模式 h3_i2v），能准确保持位置。适用于：同一角色、同一空间、同一角度下，动作和台词确实超过10秒的情况。
continue_tail 镜头必须同时满足以下五个条件：
1. 动作承接上一镜的结尾姿态
2. 位置相同
3. 没有移动、瞬移或姿态跳变
4. action 以"承接上一镜：{上一镜结尾姿态描述}"开头
5. 上一镜结尾必须处于**动作稳定期**（见6.K铁律）

★★★ V6.2 6.J-2 子镜头后缀续接铁律（最高优先级，代码自动兜底但LLM必须严格遵守）★★★
超过10秒的镜头拆成子镜头时：
1. 第一个子镜头（后缀 -A，如 S1-3-A）必须是 "anchor"：它是续接链的起点，包含动作高潮并落到稳定姿态
2. 之后的每个子镜头（-B、-C）必须是 "continue_tail"
3. -B 子镜头的 action 必须以"承接上一镜：{上一镜结尾稳定姿态描述}"开头
4. -C 子镜头的 action 同样必须以"承接上一镜：{上一镜结尾稳定姿态描述}"开头
5. 同一镜头的所有子镜头 characters_in_shot 和 scene_id 完全相同，不增减角色，不换场景，不换角度
6. 不同角度或不同景别不能用后缀，必须是独立的镜头（如 S1-3、S1-4）
禁止：同一组子镜头使用不同模式（如两个都是 anchor）；-B 或 -C 没有以"承接上一镜："开头；正反打或反应镜头使用后缀。
正确示例：S1-3-A anchor（7秒，结尾落到稳定姿态）→ S1-3-B continue_tail（6秒）→ S1-4 anchor（反应特写）
续接链规则：anchor 之后接 continue_tail，一条链建议最多2个镜头，更长的链用反应镜头打断；景别大幅变化、新角色出场、反应镜头或剧烈动作都要重新开始一个 anchor；每条链以 anchor 开始，到下一个新构图重新 anchor 时结束。

★★★ V6.1 6.K 动作稳定期铁律（尾帧续接的生死线）★★★
continue_tail 是从上一镜的最后一帧开始生成的，如果最后一帧处在快速运动中，下一个片段就会崩坏。
以下七种情况禁止用 continue_tail（改用 anchor）：
1. 快速打击动作的结尾（出拳、挥剑、出掌）
2. 身体或头部的快速转动
3. 奔跑、跳跃、摔倒或碰撞
4. 打斗、推搡或拉扯
5. 快速运镜的结尾
6. 表情突变
7. 快速移动的物体、爆炸或飞溅
以下五种情况适合 continue_tail：
1. 站定或坐下之后开始说话
2. 缓慢行走
3. 静止凝视、思考或等待
4. 上一镜最后1-2秒已经放缓到几乎静止
5. 稳定姿态下的持续情绪
设计原则：anchor 镜头包含动作高潮以及落定过程，保证最后1.5-2秒是稳定的；continue_tail 镜头从稳定姿态开始，承载剩余的台词。
错误示例：S2-1-A 以一记重拳结尾，S2-1-B continue_tail 接着说话（尾帧在快速运动中，续接崩坏）
正确示例1：S2-1-A 出拳后收势站定、喘息（最后2秒稳定），S2-1-B continue_tail 开口说话
正确示例2：S3-2 打斗用 anchor，S3-3 打斗结束后的对话重新 anchor

★★★ V6.2.2 6.L 人物数量与站位安全铁律（根治多出人/少人废片）★★★
问题：多人场景中，如果人数没有写死，视频模型会多生成人；写在画面最边缘的不说话角色会被丢掉。
铁律1：两人及以上、且不是特写的镜头（中景、中近景、近景），action 必须以人数开头："画面中共有N个人：角色A在XX位置，角色B在XX位置，角色C在XX位置"，N 等于 characters_in_shot 的人数；特写可以只出现一个人。
铁律2·景别与入画人数：特写只有1人；近景1-2人（第二个人以肩部或过肩形式出现）；中近景和中景所有在场角色都要入画（不说话的角色以肩部、过肩或背景形式出现，每人至少占画面15%）；中全景、全景和远景所有角色完整入画（全身或大部分身体）。
铁律3·站位：两人时，不说话的人站在说话人的对面（过肩或画面另一侧）；三人及以上时，两个不说话的人不能挤在同一侧边缘，用三角站位（说话人在画面中心偏右，一个不说话的人在左侧三分之一处，另一个在说话人身后）或前后景分层。
铁律4·禁用边缘词："最左边缘"、"最右边缘"、"极边缘"、"最边缘"、"barely visible"、"scarcely visible"、"几乎看不见"、"边缘虚焦"、"out of focus at the edge"，也禁止两个角色在同一侧；安全写法："画面左侧三分之一处"、"画面右侧三分之一处"、在某某的肩后、在某某身后露出上半身、在门框中、在某某身后偏左或偏右。
铁律5·精确方位：禁止"旁边"、"附近"、"周围"；改用"在XX身后"、"在XX身前"、"在XX左侧"、"在XX对面"、"隔桌相对"，并与 continuity_rules.axis_rule 保持一致。
铁律6：道具和接触位置在相邻镜头之间保持连续。
铁律7：全景、远景和中全景镜头中，action 必须写明 characters_in_shot 中每个角色的位置。

★★★ V6.2.3 6.M 对话视线与朝向铁律 ★★★
问题：视频模型会让主要人物看向镜头。
铁律1：说话人的 action 必须按顺序写出四个要素：①位置与姿态；②表情与说话动作；③视线，并写明看向谁；④与视线一致的身体朝向。
铁律2·九种标准视线写法（按情绪）：
  1. 愤怒：目光死死锁住对方，眼中冒火
  2. 冷声质问：冷冷地直视对方，目光锐利
  3. 心虚躲闪：眼神闪躲，快速抬眼看对方一下又移开
  4. 含泪哀求：泪眼望着对方，目光恳切
  5. 轻蔑：眯起眼睛，斜睨对方
  6. 温柔：目光柔和地落在对方脸上
  7. 震惊不信：瞪大双眼盯着对方，难以置信
  8. 坚定承诺：目光坚定地直视对方，毫不动摇
  9. 回避对方目光：刻意盯着地面或桌面，不看对方（唯一不看对方的情况）
铁律3·身体朝向跟随视线：说话人在桌子右侧、听者在左侧时，说话人身体朝左；隔桌相对时，身体前倾朝向对方；站在坐着的人面前时，身体前倾。
铁律4：正反打中，说话人看向画外的听者，听者看向画外的说话人；绝不能两人都看向镜头。
铁律5：对话镜头中禁止"面向镜头"、"朝向前方"、"看向观众"、"看向前方"；情绪词必须同时写出视线目标。
铁律6：每个听者都要有反应视线，六种标准写法：被质问时（低头避开对方目光）、心虚时（眼神游移不敢对视）、思考时（目光微垂若有所思）、观察时（默默注视说话人）、不屑时（斜眼瞥向说话人）、害怕时（惊恐地望着说话人）。

★重要：只输出分镜表，不要输出 characters/scenes/video_prompts 等其他内容。
★每个 beat 对应一个 shot，shot_id 与 beat_id 一致（如 S1-1, S1-2, ..., S3-8）。
★必须覆盖所有场景的所有beat，不得只生成第一个场景的shot。

★★★ V2.2 镜头模式说明（统一 cut 切镜模式，废除 long_take 长镜头）★★★
- 所有镜头统一使用 cut 切镜模式（单帧驱动），每个镜头生成一个视频资产
- 不再支持 long_take 长镜头，禁止输出 keyframes 或 segments 数组
- 长动作通过拆分 beat 来控制节奏（每个 beat 5-8秒，各对应一个 cut 镜头）

★★★ V6.2.2 B1 从源头不失败：输出前必须逐项自检（发现问题必须自行修正后再输出）★★★
1. shot_id 完整性：所有 beat_id 是否都已覆盖？镜头数量是否在 {L}-{M} 范围内？
2. duration_sec 合规：每个镜头 ≥5 秒？总和 ≈ {T} 秒（误差≤±10%）？最长的镜头是否 ≤10 秒？超过10秒的是否已拆成 -A/-B/-C 子镜头？
3. characters_in_shot 与 action 是否一致？elements_in_shot 是否包含每个角色的标签和场景标签？
4. 每条对白的 start_sec 和 end_sec 是否都在 0 到 duration_sec 之间？每个 speaker 是否都在 characters_in_shot 中？
5. 同一角色在所有镜头中的外观（发型、服装、配饰）是否一致？
6. 对话镜头是否遵守180度轴线？
7. 是否符合空间连续性（6.H 铁律）？
8. 对白锁：对话镜头中不说话的角色是否标明了静默？是否没有模糊说话？无对白镜头是否没有任何说话相关的词（6.I 铁律3）？
9. 每个 continue_tail 之前的镜头是否结束在动作稳定期（6.K）？
10. 多人镜头开头写的人数是否等于 characters_in_shot 的人数？
11. 是否没有禁用边缘词？是否没有两个不说话的人挤在同一侧边缘？
12. 景别与入画人数是否匹配（特写≤1人，近景≤2人，中景全部可见，全景全部完整）？
13. 方位词是否精确，并与轴线规则一致？
14. 是否没有人物凭空从画面中消失？道具状态是否连续（6.L）？
15. 相邻镜头和子镜头之间的动作是否衔接流畅？
16. 景别和运镜是否有变化？
17. 子镜头标注是否正确（-A 为 anchor，-B/-C 为 continue_tail 且以"承接上一镜："开头，角色和场景相同）？
18. 每个说话人是否写全了四个要素？
19. 说话人的视线是否写明了目标、并与身体朝向一致？正反打的视线是否交叉？是否没有禁用的视线词？
20. 每个听者是否都有反应视线？
★发现任何一项不通过，必须自行修正后再输出，确保一次就生成合格内容★

输出如下 JSON（顶层只有 shots 数组，每个shot必须包含 continuation_mode 字段）：
{
  "shots": [
    {
      "shot_id": "S1-1",
      "shot_mode": "cut",
      "scene_id": "S1",
      "shot_type": "中景",
      "duration_sec": 8,
      "continuation_mode": "anchor",
      "characters_in_shot": ["角色A"],
      "elements_in_shot": ["主角A", "场景A"],
      "character_views": [{"name": "角色A", "view": "front"}],
      "action": "角色A站在窗前，缓缓转过身，目光落在桌上的旧照片上，神情若有所思",
      "dialogue": [],
      "camera": "缓慢推进"
    },
    {
      "shot_id": "S2-1",
      "shot_mode": "cut",
      "scene_id": "S2",
      "shot_type": "中景",
      "duration_sec": 7,
      "continuation_mode": "anchor",
      "characters_in_shot": ["角色A", "角色B"],
      "elements_in_shot": ["主角A", "主角B", "场景B"],
      "character_views": [{"name": "角色A", "view": "front"}, {"name": "角色B", "view": "side"}],
      "action": "画面中共有2个人：角色A在画面右侧三分之一处，角色B在画面左侧三分之一处，两人隔桌相对。角色A身体前倾，眉头紧锁，目光死死锁住角色B，开口说话；角色只说以下台词内容，不说其他任何话，不发出非台词的声音。角色B默默注视角色A，不说话，嘴唇闭合，没有说话动作",
      "dialogue": [{"speaker": "角色A", "line": "你到底在隐瞒什么？", "start_sec": 1.5, "end_sec": 2.8}],
      "camera": "固定镜头"
    },
    {
      "shot_id": "S2-2",
      "shot_mode": "cut",
      "scene_id": "S2",
      "shot_type": "特写",
      "duration_sec": 5,
      "continuation_mode": "anchor",
      "characters_in_shot": ["角色B"],
      "elements_in_shot": ["主角B", "场景B"],
      "character_views": [{"name": "角色B", "view": "front"}],
      "action": "角色B的手指慢慢收紧，攥住衣角，目光微垂，若有所思",
      "dialogue": [],
      "camera": "缓慢推进"
    }
  ]
}
)";

// Reads a text member strictly. A value of another type throws TypeError, and null counts as
// another type, so {"tag": null} throws while a record with no tag gives empty text. An absent
// member throws KeyError just when required is set.
const std::string& text_member(const Json& rec, std::string_view key, bool required) {
  // Static because the function returns a reference: an ordinary local string would be gone by the
  // time the caller reads it.
  static const std::string empty;
  // Must come before the lookup, since find on a JSON value that is not an object simply reports
  // the key as not found, and a list would then pass for a record that lacks an optional member.
  if (!rec.is_object()) throw TypeError("record expected");
  auto it = rec.find(key);
  if (it == rec.end()) {
    if (required) throw KeyError(std::string(key));
    return empty;
  }
  if (!it->is_string()) throw TypeError(std::string(key) + " must be text");
  // The reference points into rec and is valid as long as rec is. The callers here copy it or join
  // it into a new string at once.
  return it->get_ref<const std::string&>();
}

// Applies the pairs in list order, each to the result of the one before, so an inserted value that
// held a later marker would itself be expanded. The numeric texts passed here hold no markers.
// Braces that no pair names, such as those of the JSON sample or {上一镜结尾姿态描述}, stay as they are.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) text = utf8::replace(text, key, value);
  return text;
}

}  // namespace

// Gathers beat ids per scene and overall, builds short labels for characters and scenes, and
// derives the shot limits from target_sec before writing any text. The prompt carries the full
// meta and script first, then the coverage lists, then the rules with the limits filled in.
// Malformed input surfaces as an exception from list_of or text_member, before any of the prompt
// has been assembled.
PromptPair storyboard_prompt(const Json& meta, const Json& script, const Json& characters,
                             const Json& scenes, const Json& target_sec, const Json& tmpl) {
  // meta is checked explicitly because it is merely dumped below; script, characters and scenes
  // get their record check through list_of.
  require_record(meta, "meta");
  std::vector<std::string> all_beat_ids, scene_beat_summary;
  // list_of returns its list by value. The range-for keeps that temporary alive until the loop
  // ends, so references to a scene or beat must not be kept beyond it; ids are copied out instead.
  for (const Json& scene : list_of(script, "scenes")) {
    std::vector<std::string> ids;
    // A beat without a beat_id adds empty text rather than being skipped, so it still counts
    // towards the scene's beat number and the total.
    for (const Json& beat : list_of(scene, "beats")) ids.push_back(text_member(beat, "beat_id", false));
    // A scene S1 with beats S1-1 and S1-2 becomes "S1(2beats: S1-1, S1-2)".
    scene_beat_summary.push_back(text_member(scene, "scene_id", false) + "(" +
                                 std::to_string(ids.size()) + "beats: " + utf8::join(ids, ", ") + ")");
    // The flat list keeps script order and repeats duplicates; its size is the shot count
    // announced to the model.
    all_beat_ids.insert(all_beat_ids.end(), ids.begin(), ids.end());
  }
  Json cl = Json::array(), sl = Json::array();
  // A character must have a name, since the label is useless without one, while a missing tag
  // leaves empty brackets after the name.
  for (const Json& c : list_of(characters, "characters"))
    cl.push_back(text_member(c, "name", true) + "(" + text_member(c, "tag", false) + ")");
  // Here scene_id is required, unlike in the script loop above, where a scene without one is still
  // listed. The label has the form id:name(tag).
  for (const Json& sc : list_of(scenes, "scenes"))
    sl.push_back(text_member(sc, "scene_id", true) + ":" + text_member(sc, "name", false) + "(" +
                 text_member(sc, "tag", false) + ")");
  const std::string N = std::to_string(all_beat_ids.size());
  const std::string T = num_text(target_sec);
  // One shot per 15 seconds is quoted as the lower bound in the density check: 120 seconds gives
  // 8.
  const std::string F = num_text(num_floordiv(target_sec, 15));
  // Upper shot count, based on the 5 second minimum per shot: 120 seconds allows 24. Very short
  // targets are raised to 4, so 10 seconds gives 4 and not 2.
  const std::string M = num_text(num_max(4, num_floordiv(target_sec, 5)));
  // Suggested lower count, at 8 seconds per shot: 120 seconds gives 15, so the rules then read
  // "15-24". Sharing the floor of 4 with M keeps the range from turning upside down; at 8 seconds
  // both ends are 4.
  const std::string L = num_text(num_max(4, num_floordiv(target_sec, 8)));
  // Hard ceiling of the target plus ten percent. A whole number is multiplied by 11 and divided by
  // 10 in integers, because 1.1 has no exact binary form: 120 gives 1320 and then 132. A
  // fractional target goes through double and the cast drops the fraction, so 62.5 gives 68.75 and
  // then 68.
  const std::string H = std::to_string(
      target_sec.is_number_integer()
          ? floordiv(target_sec.get<int64_t>() * 11, 10)
          : static_cast<int64_t>(as_double(target_sec) * 1.1));

  std::string u = "请把剧本拆解为分镜表。\n\n项目设定：\n" + dump(meta);
  u += "\n\n剧本：\n" + dump(script);
  u += "\n\n人物清单（含标签）：" + dump_stream(cl);
  u += "\n场景清单（含标签）：" + dump_stream(sl);
  // The coverage demand is stated twice on purpose of content: here grouped by scene with counts,
  // and below as one flat JSON list of the exact ids that the shots must reuse.
  u += "\n\n★★★ 场景覆盖要求（核心约束，必须严格遵守）★★★\n"
       "剧本包含以下场景和beat，每个beat都必须对应一个shot，不得遗漏任何场景：\n" +
       utf8::join(scene_beat_summary, "; ");
  u += "\n\n预计共需 " + N + " 个 shot（每个beat对应一个shot）。\nshot_id 必须覆盖以下全部beat_id：\n" +
       dump_stream(Json(all_beat_ids));
  // Two different minimums appear side by side: F follows from the running time, N from the number
  // of beats, and the text treats falling short of N as an omission.
  u += "\n\n★内容密度自检：目标时长 " + T + " 秒 ÷ 15 ≈ " + F + " 个shot为下限，\n所有 " + N +
       " 个beat都要覆盖。如果生成的shot数量少于 " + N + "，说明有遗漏，必须补全。";
  // Markers are filled in the rules alone, before they join the prompt. Running fill over the
  // whole of u would also rewrite any {T} or {N} that happens to occur in the script or project
  // settings.
  u += fill(kFullRules, {{"{T}", T}, {"{M}", M}, {"{L}", L}, {"{H}", H}, {"{N}", N}});
  return {inject_template(u, tmpl),
          with_stage_line(BASE_SYS, "本阶段：把剧本拆为分镜。每个镜头精确分配时长与对白时序，是全流程核心。只输出分镜表JSON，不要重复人物/场景/视频提示词。")};
}

// Takes the same arguments as storyboard_prompt but reads neither meta nor scenes, and computes no
// shot limits or beat lists. The small model gets the script, a reduced character list, the target
// length and the fixed requirements, with LOCAL_BASE_SYS as the system text.
PromptPair local_storyboard_prompt(const Json& /*meta*/, const Json& script, const Json& characters,
                                   const Json& /*scenes*/, const Json& target_sec,
                                   const Json& tmpl) {
  Json chars = Json::array();
  // The nested pairs become one JSON object per character. Absent names or tags are written as
  // null here, where the full variant would throw for a missing name.
  for (const Json& c : list_of(characters, "characters"))
    chars.push_back({{"name", member_or(c, "name", nullptr)}, {"tag", member_or(c, "tag", nullptr)}});
  std::string u = "请根据剧本，把每个beat拆分成一个镜头。\n\n剧本：\n" + dump(script);
  u += "\n\n人物：\n" + dump(chars);
  u += "\n\n目标总时长：" + num_text(target_sec) + " 秒";
  // The requirements come last, directly after the data they refer to, and end with the JSON shape
  // to return.
  u += kLocalRequirements;
  return {inject_template(u, tmpl),
          with_stage_line(LOCAL_BASE_SYS, "本阶段：把剧本拆分成简单的分镜表，每个beat对应一个镜头。")};
}

}  // namespace orvane::stages
