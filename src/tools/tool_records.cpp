// The tools' records: one per tool, in catalogue order, with its form as C++ values.
#include "tools/tool_workflows.h"

#include <array>

#include "engine/workflow_registry.h"
#include "tools/tool_inject_detail.h"

namespace orvane::tools {

namespace {

// ---------------------------------------------------------------- option lists and shared entries

constexpr std::string_view kSamplers[] = {"euler", "euler_ancestral", "dpmpp_2m", "dpmpp_2m_sde", "dpmpp_sde", "ddim", "uni_pc"};
// Feeds the shared kScheduler field, whose default "simple" has to stay in this list with the same
// spelling.
constexpr std::string_view kSchedulers[] = {"normal", "karras", "exponential", "sgm_uniform", "simple", "linear_quadratic", "beta"};
// There is no label list beside this one, so the whole text, ratio and direction included, is the
// option itself. The H3 forms repeat the first entry as their default and must match it character
// for character.
constexpr std::string_view kH3Sizes[] = {"848x480 (16:9) 横屏", "480x848 (9:16) 竖屏", "720x720 (1:1) 方形"};
// Shared by the character sheet and the combined H3 form; both name the first entry as their
// default, so renaming it means changing three places.
constexpr std::string_view kStyles[] = {"写实摄影", "日系动漫", "皮克斯3D", "油画艺术", "水彩插画"};
// Nine lines joined by newlines, one per picture cell. The count agrees with the grid form's
// default of 9 cells and with the 1 to 9 range of scene_index in the combined form.
constexpr std::string_view kNineScenes =
    "镜头1：少女站在樱花树下\n镜头2：少女转头微笑\n镜头3：少女伸手接樱花\n镜头4：少女闭眼感受\n镜头5：少女转身离去\n镜头6：少女回眸一瞥\n镜头7：少女背影远去\n镜头8：少女消失在花海\n镜头9：空镜樱花飘落";
// These two words are compared literally in upscale_group(), in inject_upscale() and in the
// upscale record's output_switch, so a rename has to reach all of them.
constexpr std::string_view kUpscaleModeOptions[] = {"image", "video"};
// Labels pair with the options by position, here and in the lists below. Both arrays need the same
// length and order, or a user would pick one thing and get another.
constexpr std::string_view kUpscaleModeLabels[] = {"图片放大", "视频放大"};
// The Krea2 injector turns this choice into a boolean by comparing it with "landscape"; the second
// entry works simply by being different.
constexpr std::string_view kTextToImageOrientationOptions[] = {"landscape", "portrait"};
constexpr std::string_view kTextToImageOrientationLabels[] = {"横屏 1920×1080", "竖屏 1080×1920"};
// The counts are kept as text because the field is a select; flux2_by_ref_count() converts the
// choice back to a number before picking a workflow.
constexpr std::string_view kFlux2MultiCharacterRefCountOptions[] = {"5", "6", "7"};
// Each label counts one scene picture and the rest as people, so 6 stands for five people and one
// scene.
constexpr std::string_view kFlux2MultiCharacterRefCountLabels[] = {"5张参考图（4人+1场景）", "6张参考图（5人+1场景）", "7张参考图（6人+1场景）"};
// Text values again, paired with the labels below: 3 is front, side and back, and 4 adds a
// close-up.
constexpr std::string_view kCharacterSheetViewCountOptions[] = {"3", "4"};
constexpr std::string_view kCharacterSheetViewCountLabels[] = {"三视图（正/侧/背）", "四视图（正/侧/背/特写）"};
// Cell counts, not rows or columns; the labels below give the layout, such as 6 for two by three.
constexpr std::string_view kStoryboardGridSceneCountOptions[] = {"4", "6", "9"};
constexpr std::string_view kStoryboardGridSceneCountLabels[] = {"4格（2x2）", "6格（2x3）", "9格（3x3 九宫格）"};
// Kept apart from kH3Sizes because the batch tool offers smaller wide and tall sizes; only the
// square entry is the same in both lists.
constexpr std::string_view kBatchStoryboardResolutionOptions[] = {"736x416 (16:9) 横屏", "416x736 (9:16) 竖屏", "720x720 (1:1) 方形"};
// With no label list, the Chinese words for no and yes are themselves the options. Code that reads
// keep_audio has to compare against these words, not against a boolean.
constexpr std::string_view kVideoConcatKeepAudioOptions[] = {"否", "是"};

// Shared by every form that has a single seed. -1 asks for a random one, and the upper limit is
// 2^32 - 1, which is beyond a signed 32-bit integer, so whatever reads the number needs a wider
// type.
constexpr FormField kSeed = {.key = "seed", .label = "种子", .type = "int", .value = -1, .min = -1, .max = 4294967295,
 .step = 1, .group = "其他", .hint = "-1=随机"};
// Used by the upscale and text-to-image forms, the two that let the user pick a sampler. The
// default must be one of kSamplers.
constexpr FormField kSampler = {.key = "sampler_name", .label = "采样器", .type = "select", .text = "euler", .group = "采样器",
 .options = kSamplers};
// Goes with kSampler in the same two forms, and both sit in one group so that they appear
// together.
constexpr FormField kScheduler = {.key = "scheduler", .label = "调度器", .type = "select", .text = "simple", .group = "采样器",
 .options = kSchedulers};

// The language-model tools' form with the tool's token budget and temperature.
constexpr std::array<FormField, 4> llm_form(double max_tokens, double temperature) {
  // The outer braces belong to std::array and the inner ones to the array it wraps. Both prompts
  // start empty because build_llm_prompts() replaces a blank one with the tool's default text. The
  // limits 64 to 8192 and 0.0 to 1.0 repeat the clamps in that function; widening them here alone
  // would offer values that get cut back later.
  return {{
      {.key = "custom_prompt", .label = "自定义提示词", .type = "textarea", .text = "", .group = "提示词",
       .hint = "留空则使用上游节点文本作为 custom_prompt"},
      {.key = "system_prompt", .label = "系统提示词", .type = "textarea", .text = "", .group = "提示词",
       .hint = "留空则使用该阶段默认系统提示词"},
      {.key = "max_tokens", .label = "最大token数", .type = "int", .value = max_tokens, .min = 64, .max = 8192, .step = 64,
       .group = "参数"},
      {.key = "temperature", .label = "温度", .type = "float", .value = temperature, .min = 0.0, .max = 1.0, .step = 0.05,
       .group = "参数"},
  }};
}

// ---------------------------------------------------------------- forms

constexpr FormField kUpscaleForm[] = {
    {.key = "mode", .label = "放大模式", .type = "select", .text = "image", .group = "输入", .hint = "选择放大图片还是视频",
     .options = kUpscaleModeOptions, .option_labels = kUpscaleModeLabels},
    {.key = "scale_by", .label = "放大倍数", .type = "float", .value = 2.0, .min = 1.0, .max = 4.0, .step = 0.1,
     .group = "放大", .hint = "放大倍数，2.0=放大2倍"},
    {.key = "tile_size", .label = "分片尺寸", .type = "int", .value = 512, .min = 128, .max = 1024, .step = 64,
     .group = "分片处理", .hint = "放大时分片处理的尺寸。大图建议384-512，防止显存不足"},
    {.key = "tile_overlap", .label = "分片重叠", .type = "int", .value = 32, .min = 8, .max = 128, .step = 8,
     .group = "分片处理", .hint = "分片之间的重叠像素，越高边界过渡越平滑"},
    {.key = "noise_augmentation", .label = "噪声增强", .type = "float", .value = 0.05, .min = 0.0, .max = 0.5, .step = 0.01,
     .group = "采样器", .hint = "SD放大时的噪声增强，增加细节但可能引入伪影"},
    {.key = "steps", .label = "采样步数", .type = "int", .value = 8, .min = 4, .max = 50, .step = 1, .group = "采样器"},
    {.key = "cfg", .label = "CFG", .type = "float", .value = 4.0, .min = 1.0, .max = 20.0, .step = 0.1, .group = "采样器"},
    {.key = "denoise", .label = "去噪强度", .type = "float", .value = 0.05, .min = 0.05, .max = 1.0, .step = 0.05,
     .group = "采样器", .hint = "0.05=轻度精修保留细节，越高变化越大"},
    kSampler,
    kScheduler,
    kSeed};

// The keys are exactly those inject_krea2_image() reads, so a renamed key would silently stop
// reaching the workflow. The negative prompt starts filled; if the user clears it, the injector
// writes nothing and the workflow's own negative text remains. The cfg default of 1.0 is also its
// minimum, so the slider can only raise it.
constexpr FormField kTextToImageForm[] = {
    {.key = "positive_prompt", .label = "正面提示词", .type = "textarea", .text = "", .group = "提示词",
     .hint = "描述要生成的画面内容（Krea2 对自然语言描述效果最佳）"},
    {.key = "negative_prompt", .label = "负面提示词", .type = "textarea",
     .text = "worst quality, low quality, blurry, pixelated, ugly, deformed, bad anatomy, extra limbs, missing fingers, malformed hands, asymmetrical face, cross-eyed, grayscale, duplicate, cut off, messy background, bad lighting",
     .group = "提示词", .hint = "不希望出现的元素"},
    {.key = "orientation", .label = "画面方向", .type = "select", .text = "landscape", .group = "图像",
     .hint = "横屏=1920×1080，竖屏=1080×1920", .options = kTextToImageOrientationOptions,
     .option_labels = kTextToImageOrientationLabels},
    {.key = "steps", .label = "采样步数", .type = "int", .value = 8, .min = 1, .max = 30, .step = 1, .group = "采样器",
     .hint = "Krea2 Turbo 推荐 8 步（蒸馏模型，步数过多反而可能过拟合）"},
    {.key = "cfg", .label = "CFG", .type = "float", .value = 1.0, .min = 1.0, .max = 10.0, .step = 0.1, .group = "采样器",
     .hint = "★ Krea2 Turbo 推荐 1.0（蒸馏训练无 CFG 双 pass）"},
    kSampler,
    kScheduler,
    kSeed};

// Differs from the text-to-image form in that the positive prompt starts with a general text, the
// size is set by width and height instead of an orientation, and cfg stops at 3.0. Sampler and
// scheduler aren't offered, so this form passes no value for them.
constexpr FormField kMultiRefImageForm[] = {
    {.key = "positive_prompt", .label = "正向提示词", .type = "textarea", .text = "参考上传图片的内容，生成新的画面", .group = "提示词",
     .hint = "描述你想生成的画面，可参考上传的图片"},
    {.key = "negative_prompt", .label = "负向提示词", .type = "textarea", .text = "低质量,模糊,变形,丑陋,水印", .group = "提示词",
     .hint = "不希望出现的元素"},
    {.key = "width", .label = "宽度", .type = "int", .value = 1280, .min = 512, .max = 1536, .step = 64, .group = "尺寸",
     .hint = "必须能被64整除"},
    {.key = "height", .label = "高度", .type = "int", .value = 720, .min = 512, .max = 1536, .step = 64, .group = "尺寸",
     .hint = "必须能被64整除"},
    {.key = "steps", .label = "采样步数", .type = "int", .value = 8, .min = 4, .max = 50, .step = 1, .group = "采样器"},
    {.key = "cfg", .label = "CFG", .type = "float", .value = 1.0, .min = 1.0, .max = 3.0, .step = 0.1, .group = "采样器",
     .hint = "★ 推荐 1.0（1.0-3.0）"},
    kSeed};

// Here resolution is one whole number, the edge length used for both width and height. The H3
// forms use the same key for a text choice such as "848x480 (16:9) 横屏", so code shared between
// tools can't assume one type for it.
constexpr FormField kFlux2ImageForm[] = {
    {.key = "positive_prompt", .label = "提示词", .type = "textarea", .text = "", .group = "提示词",
     .hint = "描述希望对图片做的修改或生成内容（如：把背景换成夜晚，添加雨景）"},
    {.key = "resolution", .label = "分辨率", .type = "int", .value = 1024, .min = 256, .max = 2048, .step = 64,
     .group = "图像", .hint = "输出图像的边长（整数，会同时作为宽度和高度参考）"},
    kSeed};

// The default ref_count "6" agrees with the fallback in flux2_by_ref_count(); change both
// together. This field picks the workflow file, so a choice that differs from the number of
// uploaded pictures selects a workflow made for another count.
constexpr FormField kFlux2MultiCharacterForm[] = {
    {.key = "positive_prompt", .label = "分镜描述提示词", .type = "textarea", .text = "", .group = "提示词",
     .hint = "描述这个分镜的画面内容（多角色同框的场景描述，英文效果更佳）"},
    {.key = "ref_count", .label = "参考图数量", .type = "select", .text = "6", .group = "参考图",
     .hint = "选择参考图数量，需与实际上传图片数一致。会自动选择对应工作流（5/6/7图多角色分镜图）", .options = kFlux2MultiCharacterRefCountOptions,
     .option_labels = kFlux2MultiCharacterRefCountLabels},
    {.key = "width", .label = "宽度", .type = "int", .value = 1280, .min = 256, .max = 2048, .step = 64, .group = "图像",
     .hint = "输出图像宽度（横屏1280，竖屏720）"},
    {.key = "height", .label = "高度", .type = "int", .value = 720, .min = 256, .max = 2048, .step = 64, .group = "图像",
     .hint = "输出图像高度（横屏720，竖屏1280）"},
    kSeed};

// Length is given in seconds and frames per second, not in frames. The defaults of 5 and 24
// multiply to 120 frames, and the upper limits of 10 and 30 to 300.
constexpr FormField kH3I2vForm[] = {
    {.key = "positive_prompt", .label = "正向提示词", .type = "textarea", .text = "镜头流畅运动，画面生动自然", .group = "提示词",
     .hint = "描述视频的运动和内容"},
    {.key = "negative_prompt", .label = "负向提示词", .type = "textarea",
     .text = "low quality, blurry, distorted, watermark, text, jittery", .group = "提示词", .hint = "不希望出现的元素"},
    {.key = "duration_sec", .label = "时长(秒)", .type = "int", .value = 5, .min = 1, .max = 10, .step = 1, .group = "视频",
     .hint = "生成视频的时长（秒）"},
    {.key = "fps", .label = "帧率", .type = "int", .value = 24, .min = 8, .max = 30, .step = 1, .group = "视频"},
    {.key = "resolution", .label = "分辨率", .type = "select", .text = "848x480 (16:9) 横屏", .group = "视频",
     .hint = "H3 默认 864x480（16:9）/ 480x864（9:16），稍降为 848x480 兼容性更好", .options = kH3Sizes},
    kSeed};

// Same keys, limits and defaults as the first-frame form except for the positive prompt, which
// speaks of a transition. The two pictures aren't fields; they come in through the tool's inputs.
constexpr FormField kH3Fl2vForm[] = {
    {.key = "positive_prompt", .label = "正向提示词", .type = "textarea", .text = "镜头流畅过渡，从首帧到尾帧自然衔接", .group = "提示词",
     .hint = "描述视频的过渡和运动"},
    {.key = "negative_prompt", .label = "负向提示词", .type = "textarea",
     .text = "low quality, blurry, distorted, watermark, text, jittery", .group = "提示词", .hint = "不希望出现的元素"},
    {.key = "duration_sec", .label = "时长(秒)", .type = "int", .value = 5, .min = 1, .max = 10, .step = 1, .group = "视频",
     .hint = "生成视频的时长（秒）"},
    {.key = "fps", .label = "帧率", .type = "int", .value = 24, .min = 8, .max = 30, .step = 1, .group = "视频"},
    {.key = "resolution", .label = "分辨率", .type = "select", .text = "848x480 (16:9) 横屏", .group = "视频",
     .hint = "H3 默认 864x480（16:9）/ 480x864（9:16）", .options = kH3Sizes},
    kSeed};

// Adds ref_count to the other H3 video forms. It is a number from 1 to 9 here, whereas the Flux2
// multi-character form has a text choice of 5 to 7 under the same key. The hint asks the user to
// match it to the uploads; nothing in the form ties the two together. The positive prompt starts
// empty, so it has to be supplied.
constexpr FormField kH3Ref2vaForm[] = {
    {.key = "positive_prompt", .label = "正向提示词", .type = "textarea", .text = "", .group = "提示词",
     .hint = "描述要生成的视频内容（英文效果更佳）"},
    {.key = "negative_prompt", .label = "负向提示词", .type = "textarea",
     .text = "low quality, blurry, distorted, watermark, text, jittery", .group = "提示词", .hint = "不希望出现的内容"},
    {.key = "ref_count", .label = "参考图数量", .type = "int", .value = 3, .min = 1, .max = 9, .step = 1, .group = "参考图",
     .hint = "★ H3 ref2va 支持最多 9 张参考图（角色三视图+场景分镜），数量需与实际上传图片一致"},
    {.key = "duration_sec", .label = "时长(秒)", .type = "int", .value = 5, .min = 1, .max = 10, .step = 1, .group = "视频",
     .hint = "视频时长（秒）"},
    {.key = "fps", .label = "帧率", .type = "int", .value = 24, .min = 8, .max = 30, .step = 1, .group = "视频"},
    {.key = "resolution", .label = "分辨率", .type = "select", .text = "848x480 (16:9) 横屏", .group = "视频",
     .options = kH3Sizes},
    kSeed};

// The same settings as the first-frame form, for a tool that takes no picture: the prompt alone
// describes the content, so its default speaks of camera and light.
constexpr FormField kH3T2vaForm[] = {
    {.key = "positive_prompt", .label = "正向提示词", .type = "textarea", .text = "电影感镜头，戏剧化光影", .group = "提示词",
     .hint = "描述要生成的视频内容"},
    {.key = "negative_prompt", .label = "负向提示词", .type = "textarea",
     .text = "low quality, blurry, distorted, watermark, text, jittery", .group = "提示词", .hint = "不希望出现的元素"},
    {.key = "duration_sec", .label = "时长(秒)", .type = "int", .value = 5, .min = 1, .max = 10, .step = 1, .group = "视频"},
    {.key = "fps", .label = "帧率", .type = "int", .value = 24, .min = 8, .max = 30, .step = 1, .group = "视频"},
    {.key = "resolution", .label = "分辨率", .type = "select", .text = "848x480 (16:9) 横屏", .group = "视频",
     .options = kH3Sizes},
    kSeed};

// The main text is character_desc, not positive_prompt, and the record's required list and input
// use that key as well. The default description gives a complete example of age, hair, clothes and
// manner.
constexpr FormField kCharacterSheetForm[] = {
    {.key = "character_desc", .label = "角色描述", .type = "textarea", .text = "一位20岁的少女，黑色长发，穿白色连衣裙，温柔气质", .group = "角色",
     .hint = "详细描述角色的外貌、服装、年龄、气质（英文效果更佳）"},
    {.key = "style", .label = "画风", .type = "select", .text = "写实摄影", .group = "画风", .options = kStyles},
    {.key = "view_count", .label = "视图数量", .type = "select", .text = "3", .group = "视图",
     .hint = "三视图=正/侧/背，四视图=正/侧/背/特写", .options = kCharacterSheetViewCountOptions,
     .option_labels = kCharacterSheetViewCountLabels},
    {.key = "width", .label = "宽度", .type = "int", .value = 1024, .min = 768, .max = 2048, .step = 64, .group = "图像"},
    {.key = "height", .label = "高度", .type = "int", .value = 1024, .min = 768, .max = 2048, .step = 64, .group = "图像"},
    kSeed};

// scene_count and scenes_prompt have to agree, one line per cell. The defaults do, with 9 and nine
// lines, but choosing 4 doesn't shorten the text; the user has to cut it to four lines.
// character_refs is a text field, separate from the picture that the tool takes as an optional
// input.
constexpr FormField kStoryboardGridForm[] = {
    {.key = "scene_count", .label = "分镜数量", .type = "select", .text = "9", .group = "分镜", .hint = "九宫格=9 个独立分镜，每格独立提示词",
     .options = kStoryboardGridSceneCountOptions, .option_labels = kStoryboardGridSceneCountLabels},
    {.key = "scenes_prompt", .label = "分镜提示词（每行一格）", .type = "textarea", .text = kNineScenes, .group = "提示词",
     .hint = "每行一个分镜的描述，与分镜数量一致（4格=4行，9格=9行）"},
    {.key = "character_refs", .label = "角色参考", .type = "textarea", .text = "", .group = "角色",
     .hint = "可选：角色三视图路径或描述（来自三视图节点的输出）"},
    {.key = "width", .label = "图像宽度", .type = "int", .value = 1280, .min = 1024, .max = 2048, .step = 64,
     .group = "图像"},
    {.key = "height", .label = "图像高度", .type = "int", .value = 1280, .min = 1024, .max = 2048, .step = 64,
     .group = "图像"},
    kSeed};

// One form for three steps, and the group names number them: character sheet, scene grid, video.
// scene_index counts from 1, so 1 means the first line of scenes_prompt and 9 the last of the
// default text. There is no scene_count here, since the hint fixes the grid at nine cells.
constexpr FormField kH3UnifiedForm[] = {
    {.key = "character_desc", .label = "角色描述", .type = "textarea", .text = "一位20岁的少女，黑色长发，穿白色连衣裙，温柔气质",
     .group = "第一步：三视图", .hint = "详细描述角色的外貌、服装、年龄、气质"},
    {.key = "style", .label = "画风", .type = "select", .text = "写实摄影", .group = "第一步：三视图", .options = kStyles},
    {.key = "scenes_prompt", .label = "分镜提示词（每行一格）", .type = "textarea", .text = kNineScenes, .group = "第二步：九宫格分镜",
     .hint = "每行一个分镜的描述，9格=9行"},
    {.key = "scene_index", .label = "选择分镜生成视频", .type = "int", .value = 1, .min = 1, .max = 9, .step = 1,
     .group = "第三步：H3生视频", .hint = "选择第几个分镜生成视频（1-9）"},
    {.key = "duration_sec", .label = "视频时长(秒)", .type = "int", .value = 5, .min = 1, .max = 10, .step = 1,
     .group = "第三步：H3生视频"},
    {.key = "fps", .label = "帧率", .type = "int", .value = 24, .min = 8, .max = 30, .step = 1, .group = "第三步：H3生视频"},
    {.key = "resolution", .label = "视频分辨率", .type = "select", .text = "848x480 (16:9) 横屏", .group = "第三步：H3生视频",
     .options = kH3Sizes},
    kSeed};

// The story text isn't a field: it arrives as custom_prompt through the tool's input, where
// build_storyboard_split_prompt() reads it. That function also treats a count of 0 as "let the
// model decide", falls back to the same 5 seconds, and replaces a blank system prompt with its
// default. The two seeds are written out instead of reusing kSeed because pictures and videos need
// separate keys.
constexpr FormField kBatchStoryboardForm[] = {
    {.key = "storyboard_count", .label = "分镜数量", .type = "int", .value = 0, .min = 0, .max = 30, .step = 1,
     .group = "分镜", .hint = "0=LLM根据剧情自动决定；N=限制最多N个分镜"},
    {.key = "duration_per_scene", .label = "每分镜时长(秒)", .type = "int", .value = 5, .min = 3, .max = 10, .step = 1,
     .group = "分镜"},
    {.key = "resolution", .label = "视频分辨率", .type = "select", .text = "736x416 (16:9) 横屏", .group = "分镜",
     .options = kBatchStoryboardResolutionOptions},
    {.key = "fps", .label = "帧率", .type = "int", .value = 24, .min = 8, .max = 30, .step = 1, .group = "分镜"},
    {.key = "negative_prompt", .label = "负向提示词", .type = "textarea", .text = "", .group = "提示词",
     .hint = "留空用默认（模糊/变形/低质量等）"},
    {.key = "image_seed", .label = "生图种子", .type = "int", .value = -1, .min = -1, .max = 4294967295, .step = 1,
     .group = "种子", .hint = "-1=随机"},
    {.key = "video_seed", .label = "生视频种子", .type = "int", .value = -1, .min = -1, .max = 4294967295, .step = 1,
     .group = "种子", .hint = "-1=随机"},
    {.key = "system_prompt", .label = "分镜拆分系统提示词", .type = "textarea", .text = "", .group = "高级",
     .hint = "留空用默认（控制LLM如何拆分分镜）。一般无需修改"}};

// The name is entered without an extension. keep_audio defaults to no, which gives a silent
// result; yes keeps the sound of the first video only, not of every clip.
constexpr FormField kVideoConcatForm[] = {
    {.key = "output_name", .label = "输出文件名", .type = "text", .text = "合并视频", .group = "输出", .hint = "不含扩展名，自动加.mp4"},
    {.key = "keep_audio", .label = "保留音频", .type = "select", .text = "否", .group = "输出", .hint = "是=保留首个视频音频；否=静音合并",
     .options = kVideoConcatKeepAudioOptions}};

// Leaving save_dir blank stands for the default export folder named in the hint, so an empty value
// is a normal choice here and not an error.
constexpr FormField kOutFinalForm[] = {
    {.key = "work_title", .label = "作品名称", .type = "text", .text = "我的短剧", .group = "导出", .hint = "最终文件名（自动加.mp4）"},
    {.key = "save_dir", .label = "保存目录", .type = "text", .text = "", .group = "导出", .hint = "留空=默认 ~/Orvane/作品导出"}};

// Each form is a named constant so that its record refers to an array that lasts for the whole
// program, not to a temporary. The figures are form defaults only: when the keys are missing from
// params, build_llm_prompts() uses 2048 and 0.8 for every LLM tool, which matches this form but
// not the next three.
constexpr auto kLlmOutlineForm = llm_form(2048, 0.8);
// A script runs longer than an outline, so the budget is doubled; the temperature is the highest
// of the four.
constexpr auto kLlmScriptForm = llm_form(4096, 0.85);
// Keeps the script's larger budget, since it covers characters, scenes and shots, but with a lower
// temperature.
constexpr auto kLlmPromptOverviewForm = llm_form(4096, 0.7);
// The lowest temperature of the four, as this step pulls descriptions out of a given text and
// shouldn't invent new ones.
constexpr auto kLlmExtractForm = llm_form(2048, 0.5);

// ---------------------------------------------------------------- required keys and inputs

constexpr std::string_view kNeedsPrompt[] = {"positive_prompt"};
// Entries in these lists must be spelled like a field key in the form of the same record.
constexpr std::string_view kNeedsCharacter[] = {"character_desc"};
constexpr std::string_view kNeedsScenes[] = {"scenes_prompt"};
// For the combined H3 tool. Only character_desc also has an input there, so the scenes come from
// the form.
constexpr std::string_view kNeedsCharacterAndScenes[] = {"character_desc", "scenes_prompt"};

// The values follow ToolInput's member order: the fixed false is "many" and the last one is
// "required". param names the form key that the text belongs to. Text is optional unless asked
// otherwise, as most of these keys are also form fields with a value of their own.
constexpr ToolInput text_input(std::string_view param, bool required = false) {
  return {"text", "文本", "text", param, false, required};
}
// The defaults are the reverse of text_input(): a picture is required unless the call says
// otherwise. param stays empty because a picture has no form field. The two flags are easy to swap
// at a call: many comes first, then required.
constexpr ToolInput image_input(std::string_view key, std::string_view label, bool many = false, bool required = true) {
  return {key, label, "image", "", many, required};
}

// One required input that takes either a picture or a video, in line with the upscale tool's two
// modes.
constexpr ToolInput kMediaIn[] = {{"media", "图片/视频", "media", "", false, true}};
constexpr ToolInput kPromptIn[] = {text_input("positive_prompt")};
// The true makes refs accept several pictures on one input; with required left at its default, at
// least the input itself has to be supplied. Shared by the three tools that work from a set of
// references.
constexpr ToolInput kPromptAndRefsIn[] = {text_input("positive_prompt"), image_input("refs", "参考图", true)};
constexpr ToolInput kPromptAndImageIn[] = {text_input("positive_prompt"), image_input("image", "源图片")};
constexpr ToolInput kPromptAndFirstIn[] = {text_input("positive_prompt"), image_input("first", "首帧")};
// First and last frame are two named inputs instead of one that takes many, so each picture's role
// is explicit. Their order here is the order the upload label asks for.
constexpr ToolInput kPromptFirstAndLastIn[] = {text_input("positive_prompt"), image_input("first", "首帧"),
                                               image_input("last", "尾帧")};
constexpr ToolInput kCharacterIn[] = {text_input("character_desc")};
// Here refs takes a single picture and is optional, unlike the required set under the same key in
// kPromptAndRefsIn.
constexpr ToolInput kScenesAndRefsIn[] = {text_input("scenes_prompt"), image_input("refs", "角色参考图", false, false)};
// The only text input marked as required: the LLM tools and the batch tool work on text from an
// earlier step. The LLM forms have a custom_prompt field too, while the batch form has none.
constexpr ToolInput kCustomPromptIn[] = {text_input("custom_prompt", true)};
// Many videos on one input, for the tool that joins them; kVideoIn below takes exactly one, for
// the export.
constexpr ToolInput kVideosIn[] = {{"videos", "视频", "video", "", true, true}};
constexpr ToolInput kVideoIn[] = {{"video", "视频", "video", "", false, true}};

// ---------------------------------------------------------------- workflow choices and injectors

std::optional<std::string> krea2_choice(const ToolCatalogue& catalogue, const Json&) {
  // The file name is asked for on each call instead of being fixed in the record, so the catalogue
  // decides which Krea2 workflow is used. params plays no part in it.
  return catalogue.get_krea2_workflow_filename();
}

// By ref_count: 6 when it is missing or does not convert.
std::optional<std::string> flux2_by_ref_count(const ToolCatalogue&, const Json& params) {
  // Stays at 6 unless the conversion below succeeds; this is also the form's default choice.
  int64_t count = 6;
  if (auto n = detail::saturated_int(jget(params, "ref_count"))) count = *n;
  // Counts beyond the three workflows go to the nearest rule, not to an error: 5 gives the
  // five-picture file, 7 and 12 give the seven-picture one, and everything else, including 4 and
  // 6, gives the six-picture one.
  if (count >= 7) return FLUX2_MULTI_CHARACTER_7;
  if (count == 5) return FLUX2_MULTI_CHARACTER_5;
  return FLUX2_MULTI_CHARACTER_6;
}

// The image group by default, the video group for "video", none for any other mode.
std::optional<std::string> upscale_group(const Json& params) {
  // Applies the same default as inject_upscale(), so that the chosen group and the injected loader
  // agree on the mode. A mode that is present but null isn't replaced by the default and ends in
  // no group.
  const Json mode = params.is_object() && params.contains("mode") ? params["mode"] : Json("image");
  // Both modes share one workflow file, and the returned name tells them apart. These are names
  // inside that file, so they must be kept exactly, including spaces and brackets.
  if (mode == "image") return "图片放大4K + Klein细节增强";
  if (mode == "video") return "视频放大2K (保留音频)";
  return std::nullopt;
}

// Adapts an injector with three parameters to the four that a record's inject expects, dropping
// the text argument. Because F is a template argument, each use is an ordinary function whose
// address can stand in the constexpr table. inject_h3_generic already has the full signature and
// is entered without this wrapper.
template <void (*F)(Json&, const Json&, const Json&)>
void any_tool(Json& api_workflow, std::string_view, const Json& params, const Json& uploaded_files) {
  F(api_workflow, params, uploaded_files);
}

// For the tools that take pictures only; the upscale record writes its own longer list because it
// accepts video files too.
constexpr const char* kImageExts = ".png,.jpg,.jpeg,.webp";

// ---------------------------------------------------------------- the records

constexpr ToolRecord kRecords[] = {
    {.id = "upscale", .name = "放大超清", .icon = "\U0001F4D0", .description = "图片/视频AI放大超清，支持ESRGAN 4x放大+细节增强",
     .input_type = "file", .input_accept = ".png,.jpg,.jpeg,.webp,.mp4,.avi,.mov,.mkv", .input_label = "上传图片或视频",
     .workflow = "【软件专用】放大超清.json", .workflow_group = upscale_group, .form = kUpscaleForm, .inputs = kMediaIn,
     .output = "image", .output_switch = {"mode", "video", "video"}, .inject = any_tool<inject_upscale>},
    {.id = "text_to_image", .name = "Krea2文生图", .icon = "\U0001F3A8",
     .description = "Krea2 Turbo 文生图，支持横屏1920×1080/竖屏1080×1920高清输出，8步快速生成", .input_type = "none",
     .workflow = engine::KREA2_WORKFLOW_DEFAULT, .choose_workflow = krea2_choice, .form = kTextToImageForm,
     .required = kNeedsPrompt, .inputs = kPromptIn, .output = "image", .inject = any_tool<inject_krea2_image>},
    {.id = "multi_ref_image", .name = "多图参考生图", .icon = "\U0001F5BC",
     .description = "Flux2多图参考生图，上传1-5张参考图，结合提示词生成新图片", .input_type = "image",
     .input_accept = kImageExts, .input_label = "上传1-5张参考图片", .workflow = FLUX2_MULTI_CHARACTER_5,
     .form = kMultiRefImageForm, .required = kNeedsPrompt, .inputs = kPromptAndRefsIn, .output = "image",
     .inject = any_tool<inject_multi_ref_image>},
    {.id = "flux2_image", .name = "Flux2单图生图", .icon = "\U0001F3A8",
     .description = "Flux2单图生图，上传一张图片+提示词，AI按提示重新生成相似构图的新图片", .input_type = "image",
     .input_accept = kImageExts, .input_label = "上传源图片", .workflow = "【软件专用】Flux2单图生图.json",
     .form = kFlux2ImageForm, .required = kNeedsPrompt, .inputs = kPromptAndImageIn, .output = "image",
     .inject = any_tool<inject_flux2_image>},
    {.id = "flux2_multi_character", .name = "Flux2多角色分镜图", .icon = "\U0001F3AD",
     .description = "上传5-7张角色/场景参考图+提示词，生成多角色同框分镜图（Flux2引擎，自动选择5/6/7图工作流）",
     .input_type = "multi", .input_accept = kImageExts, .input_label = "上传5-7张参考图（人物三视图+场景图，按顺序）",
     .choose_workflow = flux2_by_ref_count, .form = kFlux2MultiCharacterForm, .required = kNeedsPrompt,
     .inputs = kPromptAndRefsIn, .output = "image", .inject = any_tool<inject_flux2_multi_character>},
    {.id = "h3_i2v", .name = "H3首帧图生视频", .icon = "\U0001F3AC",
     .description = "H3_i2v 首帧图生视频（替代LTX2.3图生视频），上传一张图片作为首帧，生成高质量视频", .input_type = "image",
     .input_accept = kImageExts, .input_label = "上传首帧图片", .workflow = "【软件专用】H3_i2v_首帧图生视频.json",
     .form = kH3I2vForm, .required = kNeedsPrompt, .inputs = kPromptAndFirstIn, .output = "video",
     .inject = inject_h3_generic, .file_prefix = "H3_i2v", .rounding_note = true},
    {.id = "h3_fl2v", .name = "H3首尾帧生视频", .icon = "\U0001F39E",
     .description = "H3_fl2v 首尾帧生视频（替代LTX2.3首尾帧），上传首帧+尾帧，生成自然过渡视频", .input_type = "multi",
     .input_accept = kImageExts, .input_label = "上传首帧和尾帧图片（按顺序）",
     .workflow = "【软件专用】H3_fl2v_首尾帧生视频.json", .form = kH3Fl2vForm, .required = kNeedsPrompt,
     .inputs = kPromptFirstAndLastIn, .output = "video", .inject = inject_h3_generic, .file_prefix = "H3_fl2v",
     .rounding_note = true},
    {.id = "h3_ref2va", .name = "H3参考图生视频", .icon = "\U0001F3AF",
     .description = "H3_ref2va 参考图生视频（替代LTX2.3-MSR），最多支持9张参考图（角色三视图+场景分镜），角色一致性最佳",
     .input_type = "multi", .input_accept = kImageExts, .input_label = "上传1-9张参考图（角色三视图+场景分镜）",
     .workflow = "【软件专用】H3_ref2va_参考生视频.json", .form = kH3Ref2vaForm, .required = kNeedsPrompt,
     .inputs = kPromptAndRefsIn, .output = "video", .inject = inject_h3_generic, .file_prefix = "H3_ref2va",
     .rounding_note = true},
    {.id = "h3_t2va", .name = "H3文生视频", .icon = "\u2728",
     .description = "H3_t2va 文生视频（新能力），输入提示词直接生成视频，无需参考图", .input_type = "none",
     .workflow = "【软件专用】H3_t2va_文生视频.json", .form = kH3T2vaForm, .required = kNeedsPrompt, .inputs = kPromptIn,
     .output = "video", .inject = inject_h3_generic, .file_prefix = "H3_t2va", .rounding_note = true},
    {.id = "character_sheet", .name = "三视图角色表", .icon = "\U0001F464",
     .description = "CharacterSheet LoRA 生成角色三视图（正/侧/背），用于H3参考图生视频的角色一致性保障",
     .input_type = "none", .workflow = "【软件专用】三视图角色表.json", .form = kCharacterSheetForm,
     .required = kNeedsCharacter, .inputs = kCharacterIn, .output = "image", .inject = inject_h3_generic,
     .file_prefix = "CharSheet"},
    {.id = "storyboard_grid", .name = "九宫格分镜图", .icon = "\U0001F3B4",
     .description = "Regional Prompter 3x3 九宫格分镜图，每格独立提示词，最多9个分镜一图呈现", .input_type = "image",
     .input_accept = kImageExts, .input_label = "可选：上传角色三视图作为参考", .workflow = "【软件专用】九宫格分镜图.json",
     .form = kStoryboardGridForm, .required = kNeedsScenes, .inputs = kScenesAndRefsIn, .output = "image",
     .inject = inject_h3_generic, .file_prefix = "Storyboard9"},
    {.id = "h3_unified", .name = "H3联动生视频", .icon = "\U0001F680",
     .description = "组合工具：三视图角色表→九宫格分镜→H3参考图生视频，一气呵成生成角色一致性的分镜视频",
     .input_type = "none", .workflow = "【软件专用】H3联动生视频.json", .form = kH3UnifiedForm,
     .required = kNeedsCharacterAndScenes, .inputs = kCharacterIn, .output = "video", .inject = inject_h3_generic,
     .file_prefix = "H3_unified", .rounding_note = true},
    {.id = "llm_outline", .name = "LLM大纲", .icon = "\U0001F4DD",
     .description = "调用本地LLM生成短剧大纲。需连线上游项目立项文本，输出文本自动注入下游。", .input_type = "none",
     .kind = ToolKind::Llm, .form = kLlmOutlineForm, .inputs = kCustomPromptIn, .output = "text"},
    {.id = "llm_script", .name = "LLM剧本", .icon = "\U0001F4D6",
     .description = "调用本地LLM生成剧本。需连线上游大纲文本，输出文本自动注入下游。", .input_type = "none",
     .kind = ToolKind::Llm, .form = kLlmScriptForm, .inputs = kCustomPromptIn, .output = "text"},
    {.id = "llm_prompt_overview", .name = "LLM提示词总纲", .icon = "\U0001F5C2",
     .description = "调用本地LLM生成提示词总纲（角色/场景/分镜）。需连线上游剧本文本，输出可注入下游生图节点。",
     .input_type = "none", .kind = ToolKind::Llm, .form = kLlmPromptOverviewForm, .inputs = kCustomPromptIn,
     .output = "text"},
    {.id = "llm_extract", .name = "LLM提取", .icon = "\U0001F50D",
     .description = "调用本地LLM从提示词总纲中提取角色/场景描述。需连线上游总纲文本，输出注入下游生图节点。",
     .input_type = "none", .kind = ToolKind::Llm, .form = kLlmExtractForm, .inputs = kCustomPromptIn, .output = "text"},
    {.id = "batch_storyboard", .name = "分镜批量生成", .icon = "\U0001F3AC",
     .description = "端到端分镜生成：接收上游剧本/总纲文本，LLM自动拆分分镜，循环生成场景图+H3视频，自动合并为完整视频。"
                    "无论多少角色场景都能按剧情生成。",
     .input_type = "none", .kind = ToolKind::Special, .form = kBatchStoryboardForm, .inputs = kCustomPromptIn,
     .output = "video"},
    {.id = "video_concat", .name = "视频合并", .icon = "\U0001F39E",
     .description = "接收多个上游视频（多条连线汇聚），按顺序用ffmpeg合并为一个完整视频。支持规格不一致时自动重编码。",
     .input_type = "none", .kind = ToolKind::Special, .form = kVideoConcatForm, .inputs = kVideosIn, .output = "video"},
    {.id = "out_final", .name = "导出完整作品", .icon = "\U0001F3C6",
     .description = "接收上游视频（通常来自「分镜批量生成」或「视频合并」），复制到作品导出目录，完成最终交付。",
     .input_type = "none", .kind = ToolKind::Special, .form = kOutFinalForm, .inputs = kVideoIn, .output = "video"},
};

}  // namespace

// A view of the static table, valid for the whole program and in the order of the records above.
// Nothing is copied, so callers can keep pointers to its elements.
std::span<const ToolRecord> tool_records() { return kRecords; }

// Compares ids exactly and returns the first match as a pointer into the static table, so the
// caller never frees it and may keep it. An unknown id gives null, which has to be checked before
// use.
const ToolRecord* find_tool(std::string_view tool_id) {
  for (const ToolRecord& r : kRecords)
    if (r.id == tool_id) return &r;
  return nullptr;
}

}  // namespace orvane::tools
