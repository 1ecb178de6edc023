// The parameter forms of the tools: one JSON table, read once. Inside it "@seed",
// "@sampler" and "@scheduler" stand for the shared entries, and "@h3_sizes", "@styles" and
// "@scenes9" for the shared option lists and the nine-line storyboard default.
#include "tools/tool_workflows.h"

#include <map>
#include <vector>

#include "base/utf8.h"

namespace orvane::tools {

namespace {

const char* kTable = R"JSON({
"shared": {
  "seed": {"key": "seed", "label": "种子", "type": "int", "default": -1, "min": -1, "max": 4294967295, "step": 1,
           "group": "其他", "hint": "-1=随机"},
  "sampler": {"key": "sampler_name", "label": "采样器", "type": "select", "default": "euler", "group": "采样器",
              "options": "@samplers"},
  "scheduler": {"key": "scheduler", "label": "调度器", "type": "select", "default": "simple", "group": "采样器",
                "options": "@schedulers"},
  "samplers": ["euler", "euler_ancestral", "dpmpp_2m", "dpmpp_2m_sde", "dpmpp_sde", "ddim", "uni_pc"],
  "schedulers": ["normal", "karras", "exponential", "sgm_uniform", "simple", "linear_quadratic", "beta"],
  "h3_sizes": ["848x480 (16:9) 横屏", "480x848 (9:16) 竖屏", "720x720 (1:1) 方形"],
  "styles": ["写实摄影", "日系动漫", "皮克斯3D", "油画艺术", "水彩插画"],
  "scenes9": "镜头1：少女站在樱花树下\n镜头2：少女转头微笑\n镜头3：少女伸手接樱花\n镜头4：少女闭眼感受\n镜头5：少女转身离去\n镜头6：少女回眸一瞥\n镜头7：少女背影远去\n镜头8：少女消失在花海\n镜头9：空镜樱花飘落",
  "llm": [
    {"key": "custom_prompt", "label": "自定义提示词", "type": "textarea", "default": "", "group": "提示词",
     "hint": "留空则使用上游节点文本作为 custom_prompt"},
    {"key": "system_prompt", "label": "系统提示词", "type": "textarea", "default": "", "group": "提示词",
     "hint": "留空则使用该阶段默认系统提示词"},
    {"key": "max_tokens", "label": "最大token数", "type": "int", "default": 0, "min": 64, "max": 8192, "step": 64,
     "group": "参数"},
    {"key": "temperature", "label": "温度", "type": "float", "default": 0.0, "min": 0.0, "max": 1.0, "step": 0.05,
     "group": "参数"}]
},
"llm_defaults": {
  "llm_outline": [2048, 0.8], "llm_script": [4096, 0.85], "llm_prompt_overview": [4096, 0.7], "llm_extract": [2048, 0.5]
},
"tools": {
"upscale": [
  {"key": "mode", "label": "放大模式", "type": "select", "default": "image", "group": "输入", "hint": "选择放大图片还是视频",
   "options": ["image", "video"], "option_labels": ["图片放大", "视频放大"]},
  {"key": "scale_by", "label": "放大倍数", "type": "float", "default": 2.0, "min": 1.0, "max": 4.0, "step": 0.1,
   "group": "放大", "hint": "放大倍数，2.0=放大2倍"},
  {"key": "tile_size", "label": "分片尺寸", "type": "int", "default": 512, "min": 128, "max": 1024, "step": 64,
   "group": "分片处理", "hint": "放大时分片处理的尺寸。大图建议384-512，防止显存不足"},
  {"key": "tile_overlap", "label": "分片重叠", "type": "int", "default": 32, "min": 8, "max": 128, "step": 8,
   "group": "分片处理", "hint": "分片之间的重叠像素，越高边界过渡越平滑"},
  {"key": "noise_augmentation", "label": "噪声增强", "type": "float", "default": 0.05, "min": 0.0, "max": 0.5,
   "step": 0.01, "group": "采样器", "hint": "SD放大时的噪声增强，增加细节但可能引入伪影"},
  {"key": "steps", "label": "采样步数", "type": "int", "default": 8, "min": 4, "max": 50, "step": 1, "group": "采样器"},
  {"key": "cfg", "label": "CFG", "type": "float", "default": 4.0, "min": 1.0, "max": 20.0, "step": 0.1, "group": "采样器"},
  {"key": "denoise", "label": "去噪强度", "type": "float", "default": 0.05, "min": 0.05, "max": 1.0, "step": 0.05,
   "group": "采样器", "hint": "0.05=轻度精修保留细节，越高变化越大"},
  "@sampler", "@scheduler", "@seed"],
"text_to_image": [
  {"key": "positive_prompt", "label": "正面提示词", "type": "textarea", "default": "", "group": "提示词",
   "hint": "描述要生成的画面内容（Krea2 对自然语言描述效果最佳）"},
  {"key": "negative_prompt", "label": "负面提示词", "type": "textarea",
   "default": "worst quality, low quality, blurry, pixelated, ugly, deformed, bad anatomy, extra limbs, missing fingers, malformed hands, asymmetrical face, cross-eyed, grayscale, duplicate, cut off, messy background, bad lighting",
   "group": "提示词", "hint": "不希望出现的元素"},
  {"key": "orientation", "label": "画面方向", "type": "select", "default": "landscape", "group": "图像",
   "hint": "横屏=1920×1080，竖屏=1080×1920", "options": ["landscape", "portrait"],
   "option_labels": ["横屏 1920×1080", "竖屏 1080×1920"]},
  {"key": "steps", "label": "采样步数", "type": "int", "default": 8, "min": 1, "max": 30, "step": 1, "group": "采样器",
   "hint": "Krea2 Turbo 推荐 8 步（蒸馏模型，步数过多反而可能过拟合）"},
  {"key": "cfg", "label": "CFG", "type": "float", "default": 1.0, "min": 1.0, "max": 10.0, "step": 0.1, "group": "采样器",
   "hint": "★ Krea2 Turbo 推荐 1.0（蒸馏训练无 CFG 双 pass）"},
  "@sampler", "@scheduler", "@seed"],
"multi_ref_image": [
  {"key": "positive_prompt", "label": "正向提示词", "type": "textarea", "default": "参考上传图片的内容，生成新的画面",
   "group": "提示词", "hint": "描述你想生成的画面，可参考上传的图片"},
  {"key": "negative_prompt", "label": "负向提示词", "type": "textarea", "default": "低质量,模糊,变形,丑陋,水印",
   "group": "提示词", "hint": "不希望出现的元素"},
  {"key": "width", "label": "宽度", "type": "int", "default": 1280, "min": 512, "max": 1536, "step": 64, "group": "尺寸",
   "hint": "必须能被64整除"},
  {"key": "height", "label": "高度", "type": "int", "default": 720, "min": 512, "max": 1536, "step": 64, "group": "尺寸",
   "hint": "必须能被64整除"},
  {"key": "steps", "label": "采样步数", "type": "int", "default": 8, "min": 4, "max": 50, "step": 1, "group": "采样器"},
  {"key": "cfg", "label": "CFG", "type": "float", "default": 1.0, "min": 1.0, "max": 3.0, "step": 0.1, "group": "采样器",
   "hint": "★ 推荐 1.0（1.0-3.0）"},
  "@seed"],
"flux2_image": [
  {"key": "positive_prompt", "label": "提示词", "type": "textarea", "default": "", "group": "提示词",
   "hint": "描述希望对图片做的修改或生成内容（如：把背景换成夜晚，添加雨景）"},
  {"key": "resolution", "label": "分辨率", "type": "int", "default": 1024, "min": 256, "max": 2048, "step": 64,
   "group": "图像", "hint": "输出图像的边长（整数，会同时作为宽度和高度参考）"},
  "@seed"],
"flux2_multi_character": [
  {"key": "positive_prompt", "label": "分镜描述提示词", "type": "textarea", "default": "", "group": "提示词",
   "hint": "描述这个分镜的画面内容（多角色同框的场景描述，英文效果更佳）"},
  {"key": "ref_count", "label": "参考图数量", "type": "select", "default": "6", "group": "参考图",
   "hint": "选择参考图数量，需与实际上传图片数一致。会自动选择对应工作流（5/6/7图多角色分镜图）",
   "options": ["5", "6", "7"],
   "option_labels": ["5张参考图（4人+1场景）", "6张参考图（5人+1场景）", "7张参考图（6人+1场景）"]},
  {"key": "width", "label": "宽度", "type": "int", "default": 1280, "min": 256, "max": 2048, "step": 64, "group": "图像",
   "hint": "输出图像宽度（横屏1280，竖屏720）"},
  {"key": "height", "label": "高度", "type": "int", "default": 720, "min": 256, "max": 2048, "step": 64, "group": "图像",
   "hint": "输出图像高度（横屏720，竖屏1280）"},
  "@seed"],
"h3_i2v": [
  {"key": "positive_prompt", "label": "正向提示词", "type": "textarea", "default": "镜头流畅运动，画面生动自然",
   "group": "提示词", "hint": "描述视频的运动和内容"},
  {"key": "negative_prompt", "label": "负向提示词", "type": "textarea",
   "default": "low quality, blurry, distorted, watermark, text, jittery", "group": "提示词", "hint": "不希望出现的元素"},
  {"key": "duration_sec", "label": "时长(秒)", "type": "int", "default": 5, "min": 1, "max": 10, "step": 1, "group": "视频",
   "hint": "生成视频的时长（秒）"},
  {"key": "fps", "label": "帧率", "type": "int", "default": 24, "min": 8, "max": 30, "step": 1, "group": "视频"},
  {"key": "resolution", "label": "分辨率", "type": "select", "default": "848x480 (16:9) 横屏", "group": "视频",
   "hint": "H3 默认 864x480（16:9）/ 480x864（9:16），稍降为 848x480 兼容性更好", "options": "@h3_sizes"},
  "@seed"],
"h3_fl2v": [
  {"key": "positive_prompt", "label": "正向提示词", "type": "textarea", "default": "镜头流畅过渡，从首帧到尾帧自然衔接",
   "group": "提示词", "hint": "描述视频的过渡和运动"},
  {"key": "negative_prompt", "label": "负向提示词", "type": "textarea",
   "default": "low quality, blurry, distorted, watermark, text, jittery", "group": "提示词", "hint": "不希望出现的元素"},
  {"key": "duration_sec", "label": "时长(秒)", "type": "int", "default": 5, "min": 1, "max": 10, "step": 1, "group": "视频",
   "hint": "生成视频的时长（秒）"},
  {"key": "fps", "label": "帧率", "type": "int", "default": 24, "min": 8, "max": 30, "step": 1, "group": "视频"},
  {"key": "resolution", "label": "分辨率", "type": "select", "default": "848x480 (16:9) 横屏", "group": "视频",
   "hint": "H3 默认 864x480（16:9）/ 480x864（9:16）", "options": "@h3_sizes"},
  "@seed"],
"h3_ref2va": [
  {"key": "positive_prompt", "label": "正向提示词", "type": "textarea", "default": "", "group": "提示词",
   "hint": "描述要生成的视频内容（英文效果更佳）"},
  {"key": "negative_prompt", "label": "负向提示词", "type": "textarea",
   "default": "low quality, blurry, distorted, watermark, text, jittery", "group": "提示词", "hint": "不希望出现的内容"},
  {"key": "ref_count", "label": "参考图数量", "type": "int", "default": 3, "min": 1, "max": 9, "step": 1, "group": "参考图",
   "hint": "★ H3 ref2va 支持最多 9 张参考图（角色三视图+场景分镜），数量需与实际上传图片一致"},
  {"key": "duration_sec", "label": "时长(秒)", "type": "int", "default": 5, "min": 1, "max": 10, "step": 1, "group": "视频",
   "hint": "视频时长（秒）"},
  {"key": "fps", "label": "帧率", "type": "int", "default": 24, "min": 8, "max": 30, "step": 1, "group": "视频"},
  {"key": "resolution", "label": "分辨率", "type": "select", "default": "848x480 (16:9) 横屏", "group": "视频",
   "options": "@h3_sizes"},
  "@seed"],
"h3_t2va": [
  {"key": "positive_prompt", "label": "正向提示词", "type": "textarea", "default": "电影感镜头，戏剧化光影", "group": "提示词",
   "hint": "描述要生成的视频内容"},
  {"key": "negative_prompt", "label": "负向提示词", "type": "textarea",
   "default": "low quality, blurry, distorted, watermark, text, jittery", "group": "提示词", "hint": "不希望出现的元素"},
  {"key": "duration_sec", "label": "时长(秒)", "type": "int", "default": 5, "min": 1, "max": 10, "step": 1, "group": "视频"},
  {"key": "fps", "label": "帧率", "type": "int", "default": 24, "min": 8, "max": 30, "step": 1, "group": "视频"},
  {"key": "resolution", "label": "分辨率", "type": "select", "default": "848x480 (16:9) 横屏", "group": "视频",
   "options": "@h3_sizes"},
  "@seed"],
"character_sheet": [
  {"key": "character_desc", "label": "角色描述", "type": "textarea", "default": "一位20岁的少女，黑色长发，穿白色连衣裙，温柔气质",
   "group": "角色", "hint": "详细描述角色的外貌、服装、年龄、气质（英文效果更佳）"},
  {"key": "style", "label": "画风", "type": "select", "default": "写实摄影", "group": "画风", "options": "@styles"},
  {"key": "view_count", "label": "视图数量", "type": "select", "default": "3", "group": "视图",
   "hint": "三视图=正/侧/背，四视图=正/侧/背/特写", "options": ["3", "4"],
   "option_labels": ["三视图（正/侧/背）", "四视图（正/侧/背/特写）"]},
  {"key": "width", "label": "宽度", "type": "int", "default": 1024, "min": 768, "max": 2048, "step": 64, "group": "图像"},
  {"key": "height", "label": "高度", "type": "int", "default": 1024, "min": 768, "max": 2048, "step": 64, "group": "图像"},
  "@seed"],
"storyboard_grid": [
  {"key": "scene_count", "label": "分镜数量", "type": "select", "default": "9", "group": "分镜",
   "hint": "九宫格=9 个独立分镜，每格独立提示词", "options": ["4", "6", "9"],
   "option_labels": ["4格（2x2）", "6格（2x3）", "9格（3x3 九宫格）"]},
  {"key": "scenes_prompt", "label": "分镜提示词（每行一格）", "type": "textarea", "default": "@scenes9", "group": "提示词",
   "hint": "每行一个分镜的描述，与分镜数量一致（4格=4行，9格=9行）"},
  {"key": "character_refs", "label": "角色参考", "type": "textarea", "default": "", "group": "角色",
   "hint": "可选：角色三视图路径或描述（来自三视图节点的输出）"},
  {"key": "width", "label": "图像宽度", "type": "int", "default": 1280, "min": 1024, "max": 2048, "step": 64, "group": "图像"},
  {"key": "height", "label": "图像高度", "type": "int", "default": 1280, "min": 1024, "max": 2048, "step": 64, "group": "图像"},
  "@seed"],
"h3_unified": [
  {"key": "character_desc", "label": "角色描述", "type": "textarea", "default": "一位20岁的少女，黑色长发，穿白色连衣裙，温柔气质",
   "group": "第一步：三视图", "hint": "详细描述角色的外貌、服装、年龄、气质"},
  {"key": "style", "label": "画风", "type": "select", "default": "写实摄影", "group": "第一步：三视图", "options": "@styles"},
  {"key": "scenes_prompt", "label": "分镜提示词（每行一格）", "type": "textarea", "default": "@scenes9",
   "group": "第二步：九宫格分镜", "hint": "每行一个分镜的描述，9格=9行"},
  {"key": "scene_index", "label": "选择分镜生成视频", "type": "int", "default": 1, "min": 1, "max": 9, "step": 1,
   "group": "第三步：H3生视频", "hint": "选择第几个分镜生成视频（1-9）"},
  {"key": "duration_sec", "label": "视频时长(秒)", "type": "int", "default": 5, "min": 1, "max": 10, "step": 1,
   "group": "第三步：H3生视频"},
  {"key": "fps", "label": "帧率", "type": "int", "default": 24, "min": 8, "max": 30, "step": 1, "group": "第三步：H3生视频"},
  {"key": "resolution", "label": "视频分辨率", "type": "select", "default": "848x480 (16:9) 横屏", "group": "第三步：H3生视频",
   "options": "@h3_sizes"},
  "@seed"],
"llm_outline": "@llm",
"llm_script": "@llm",
"llm_prompt_overview": "@llm",
"llm_extract": "@llm",
"batch_storyboard": [
  {"key": "storyboard_count", "label": "分镜数量", "type": "int", "default": 0, "min": 0, "max": 30, "step": 1, "group": "分镜",
   "hint": "0=LLM根据剧情自动决定；N=限制最多N个分镜"},
  {"key": "duration_per_scene", "label": "每分镜时长(秒)", "type": "int", "default": 5, "min": 3, "max": 10, "step": 1,
   "group": "分镜"},
  {"key": "resolution", "label": "视频分辨率", "type": "select", "default": "736x416 (16:9) 横屏", "group": "分镜",
   "options": ["736x416 (16:9) 横屏", "416x736 (9:16) 竖屏", "720x720 (1:1) 方形"]},
  {"key": "fps", "label": "帧率", "type": "int", "default": 24, "min": 8, "max": 30, "step": 1, "group": "分镜"},
  {"key": "negative_prompt", "label": "负向提示词", "type": "textarea", "default": "", "group": "提示词",
   "hint": "留空用默认（模糊/变形/低质量等）"},
  {"key": "image_seed", "label": "生图种子", "type": "int", "default": -1, "min": -1, "max": 4294967295, "step": 1,
   "group": "种子", "hint": "-1=随机"},
  {"key": "video_seed", "label": "生视频种子", "type": "int", "default": -1, "min": -1, "max": 4294967295, "step": 1,
   "group": "种子", "hint": "-1=随机"},
  {"key": "system_prompt", "label": "分镜拆分系统提示词", "type": "textarea", "default": "", "group": "高级",
   "hint": "留空用默认（控制LLM如何拆分分镜）。一般无需修改"}],
"video_concat": [
  {"key": "output_name", "label": "输出文件名", "type": "text", "default": "合并视频", "group": "输出",
   "hint": "不含扩展名，自动加.mp4"},
  {"key": "keep_audio", "label": "保留音频", "type": "select", "default": "否", "group": "输出",
   "hint": "是=保留首个视频音频；否=静音合并", "options": ["否", "是"]}],
"out_final": [
  {"key": "work_title", "label": "作品名称", "type": "text", "default": "我的短剧", "group": "导出", "hint": "最终文件名（自动加.mp4）"},
  {"key": "save_dir", "label": "保存目录", "type": "text", "default": "", "group": "导出", "hint": "留空=默认 ~/Orvane/作品导出"}]
}
})JSON";

Json table() { return Json::parse(kTable); }

// "@name" placeholders of the shared part, as an option list or a default value.
Json expand_value(const Json& v, const Json& shared) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty() && s[0] == '@') return shared.at(s.substr(1));
  }
  return v;
}

Json expand_entry(const Json& entry, const Json& shared) {
  Json e = entry.is_string() ? shared.at(entry.get<std::string>().substr(1)) : entry;
  for (const char* field : {"default", "options"})
    if (e.contains(field)) e[field] = expand_value(e[field], shared);
  return e;
}

Json build_schema_map() {
  const Json t = table();
  const Json& shared = t.at("shared");
  const Json& llm_defaults = t.at("llm_defaults");
  Json map = Json::object();
  for (const auto& [tool, schema] : t.at("tools").items()) {
    Json list = Json::array();
    if (schema.is_string()) {
      for (const auto& e : shared.at("llm")) list.push_back(expand_entry(e, shared));
      const Json& d = llm_defaults.at(tool);
      for (auto& e : list) {
        if (e["key"] == "max_tokens") e["default"] = d[0];
        if (e["key"] == "temperature") e["default"] = d[1];
      }
    } else {
      for (const auto& e : schema) list.push_back(expand_entry(e, shared));
    }
    map[tool] = std::move(list);
  }
  return map;
}

}  // namespace

const Json TOOL_SCHEMA_MAP = build_schema_map();
namespace {
const Json kNoSchema = Json::array();
}
const Json SAMPLER_OPTIONS = table().at("shared").at("samplers");
const Json SCHEDULER_OPTIONS = table().at("shared").at("schedulers");

const Json& get_tool_schema(std::string_view tool_id) {
  auto it = TOOL_SCHEMA_MAP.find(std::string(tool_id));
  return it == TOOL_SCHEMA_MAP.end() ? kNoSchema : *it;
}

Json get_default_params(std::string_view tool_id) {
  Json out = Json::object();
  for (const auto& entry : get_tool_schema(tool_id))
    if (entry.contains("default")) out[entry["key"].get<std::string>()] = entry["default"];
  return out;
}

std::vector<std::string> required_param_keys(std::string_view tool_id) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string>>> kRequired = {
      {"text_to_image", {"positive_prompt"}},
      {"multi_ref_image", {"positive_prompt"}},
      {"flux2_image", {"positive_prompt"}},
      {"flux2_multi_character", {"positive_prompt"}},
      {"h3_i2v", {"positive_prompt"}},
      {"h3_fl2v", {"positive_prompt"}},
      {"h3_ref2va", {"positive_prompt"}},
      {"h3_t2va", {"positive_prompt"}},
      {"character_sheet", {"character_desc"}},
      {"storyboard_grid", {"scenes_prompt"}},
      {"h3_unified", {"character_desc", "scenes_prompt"}},
  };
  for (const auto& [id, keys] : kRequired)
    if (id == tool_id) return keys;
  return {};
}

std::optional<std::string> missing_required_param(std::string_view tool_id, const Json& params) {
  for (const std::string& key : required_param_keys(tool_id)) {
    const Json& v = jget(params, key);
    if (v.is_string() ? !utf8::strip(v.get<std::string>()).empty() : truthy(v)) continue;
    std::string label = key;
    for (const auto& entry : get_tool_schema(tool_id))
      if (entry.is_object() && entry.value("key", "") == key) label = entry.value("label", key);
    return "请填写“" + label + "”，不能为空";
  }
  return std::nullopt;
}

namespace {

constexpr ToolInput text_input(std::string_view param, bool required = false) {
  return {"text", "文本", "text", param, false, required};
}
constexpr ToolInput image_input(std::string_view key, std::string_view label, bool many = false,
                                bool required = true) {
  return {key, label, "image", "", many, required};
}

// Tool id -> its inputs, and what it makes (upscale makes what its mode says).
struct ToolPorts {
  std::vector<ToolInput> inputs;
  std::string_view output;
};

const std::map<std::string_view, ToolPorts>& ports_table() {
  static const std::map<std::string_view, ToolPorts> kPorts = {
      {"upscale", {{{"media", "图片/视频", "media", "", false, true}}, "image"}},
      {"text_to_image", {{text_input("positive_prompt")}, "image"}},
      {"multi_ref_image", {{text_input("positive_prompt"), image_input("refs", "参考图", true)}, "image"}},
      {"flux2_image", {{text_input("positive_prompt"), image_input("image", "源图片")}, "image"}},
      {"flux2_multi_character", {{text_input("positive_prompt"), image_input("refs", "参考图", true)}, "image"}},
      {"h3_i2v", {{text_input("positive_prompt"), image_input("first", "首帧")}, "video"}},
      {"h3_fl2v", {{text_input("positive_prompt"), image_input("first", "首帧"), image_input("last", "尾帧")}, "video"}},
      {"h3_ref2va", {{text_input("positive_prompt"), image_input("refs", "参考图", true)}, "video"}},
      {"h3_t2va", {{text_input("positive_prompt")}, "video"}},
      {"character_sheet", {{text_input("character_desc")}, "image"}},
      {"storyboard_grid", {{text_input("scenes_prompt"), image_input("refs", "角色参考图", false, false)}, "image"}},
      {"h3_unified", {{text_input("character_desc")}, "video"}},
      {"llm_outline", {{text_input("custom_prompt", true)}, "text"}},
      {"llm_script", {{text_input("custom_prompt", true)}, "text"}},
      {"llm_prompt_overview", {{text_input("custom_prompt", true)}, "text"}},
      {"llm_extract", {{text_input("custom_prompt", true)}, "text"}},
      {"batch_storyboard", {{text_input("custom_prompt", true)}, "video"}},
      {"video_concat", {{{"videos", "视频", "video", "", true, true}}, "video"}},
      {"out_final", {{{"video", "视频", "video", "", false, true}}, "video"}},
  };
  return kPorts;
}

const ToolPorts* ports_of(std::string_view tool_id) {
  auto it = ports_table().find(tool_id);
  return it == ports_table().end() ? nullptr : &it->second;
}

// The one tool whose output follows a form value: upscale's mode.
constexpr std::string_view kUpscaleModeKey = "mode";

}  // namespace

const std::vector<ToolInput>& tool_inputs(std::string_view tool_id) {
  static const std::vector<ToolInput> kNone;
  const ToolPorts* p = ports_of(tool_id);
  return p ? p->inputs : kNone;
}

std::string tool_output_kind(std::string_view tool_id, const Json& params) {
  if (tool_id == "upscale" && jget(params, kUpscaleModeKey) == "video") return "video";
  const ToolPorts* p = ports_of(tool_id);
  return std::string(p ? p->output : "image");
}

Json tool_ports(std::string_view tool_id) {
  Json inputs = Json::array();
  for (const ToolInput& in : tool_inputs(tool_id)) {
    Json item = {{"key", in.key}, {"label", in.label}, {"kind", in.kind}, {"required", in.required}, {"many", in.many}};
    if (!in.param.empty()) item["param"] = in.param;
    inputs.push_back(std::move(item));
  }
  Json output = {{"kind", tool_output_kind(tool_id)}};
  if (tool_id == "upscale") {
    output["param"] = kUpscaleModeKey;
    output["kinds"] = {{"video", "video"}};
  }
  return Json{{"inputs", std::move(inputs)}, {"output", std::move(output)}};
}

std::optional<std::string> missing_input(std::string_view tool_id, const Json& files) {
  size_t images = 0, videos = 0;
  if (files.is_array())
    for (const Json& f : files) {
      const Json& path = jget(f, "path");
      if (!path.is_string() || utf8::strip(path.get<std::string>()).empty()) continue;
      const Json& type = jget(f, "type");
      const std::string kind = type.is_string() ? type.get<std::string>() : "";
      if (utf8::starts_with(kind, "video")) ++videos;
      else if (utf8::starts_with(kind, "image")) ++images;
    }
  size_t used = 0;
  for (const ToolInput& in : tool_inputs(tool_id)) {
    if (!in.required || (in.kind != "image" && in.kind != "media")) continue;
    const bool video = in.kind == "media";
    if (video && videos > 0) continue;
    if (used < images) {
      ++used;
      continue;
    }
    return "未运行：缺少输入“" + std::string(in.label) + "”：请上传" + (video ? "图片或视频" : "图片") + "或从素材库选择";
  }
  return std::nullopt;
}

}  // namespace orvane::tools
