// The final clean-up of a clip's engine prompt: the dialogue list, the empty-prompt
// fallback, section markers, the translator's clean-ups, white space and full stops around
// shielded dialogue tags; then the dialogue repairs, the diagnostic dump, the write-back
// and the six-section check.
#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "production/payload/payload_builder.h"
#include "production/payload/payload_detail.h"
#include "stages/attempt/prompt_compiler.h"
#include "stages/validation/stage_validation.h"

namespace orvane::production {

using namespace payload_detail;

namespace {

// The closing full stop is stripped again by tidy_final_prompt, so a clip that falls back normally
// ends up with this text minus the stop.
constexpr char kFallbackPrompt[] = "A static shot of the scene with natural ambient sound.";
// Looked up as exact, case-sensitive substrings of the finished text. A missing name is only
// logged and does not stop the build.
constexpr std::array<std::string_view, 6> kRequiredSections = {
    "subject_definitions:", "summary:", "retention_analysis:", "detailed_description:", "overall_soundscape:",
    "non_diegetic_music:"};

// The trailing \s* also swallows a line break after the marker, so "[Sound]\nrain" becomes "
// rain". Keep this list in step with kMarkers, which differs only by Shot \d+.
const Regex kRef2vaMarkers(Regex::first_use, R"(\[(Style|Sound|Music|Light|Environment|Detail|Duration)\]\s*)", Regex::IGNORECASE);
const Regex kMarkers(Regex::first_use, R"(\[(Style|Sound|Music|Light|Environment|Shot \d+|Detail|Duration)\]\s*)", Regex::IGNORECASE);
// The double negative means any white space except a line break, so runs of blanks shrink while
// the prompt keeps its lines.
const Regex kHorizontalSpace(Regex::first_use, R"([^\S\n]+)");
// The body stops at the first "<", so a tag with other markup inside it does not match and gets no
// shielding.
const Regex kChineseDialogueTag(Regex::first_use, R"(<d>\s*\[(?:zh|Chinese)\][^<]*</d>)");
// Used only to count tags for the log. The shielding in tidy_final_prompt uses the case-sensitive
// pattern above.
const Regex kChineseDialogueTagAnyCase(Regex::first_use, R"(<d>\s*\[(?:zh|Chinese)\][^<]*</d>)", Regex::IGNORECASE);
const Regex kStops(Regex::first_use, R"(\.+)");
const Regex kEmptyBars(Regex::first_use, R"(\|\s*\|)");
// Matches just the opening of a tag, so a replacement cannot touch the spoken words.
const Regex kOldMark(Regex::first_use, R"(<d>\s*\[zh\])");

// The rule character takes several bytes in UTF-8, so it is appended as a string n times; the
// std::string fill constructor repeats a single char only.
std::string separator(std::string_view tag, int n) {
  std::string out(tag);
  for (int i = 0; i < n; ++i) out += "═";
  return out;
}

// An item's text field: "" when absent, TypeError when it is not text.
std::string text_field(const Json& item, const char* key) {
  const Json& v = jget(item, key);
  // Only an absent key gives "". A key that is present with null goes on to the type check and
  // throws.
  if (!item.contains(key)) return "";
  if (!v.is_string())
    throw TypeError(std::string("'") + py::type_name(v) + "' object has no attribute 'strip'");
  return v.get<std::string>();
}

}  // namespace

// The closing NUL keeps index 1 from matching inside index 10 when the tags are put back. The
// token holds no full stop, blank or bar, so the clean-ups between shielding and restoring leave
// it whole.
std::string dialogue_placeholder(size_t index) {
  return std::string(1, '\0') + "DLGTAG" + std::to_string(index) + std::string(1, '\0');
}

// The tag is stored first, so its index is size - 1 and the token always names the slot that holds
// its text.
std::string protect_d_tags(const Match& m, std::vector<std::string>& dlg_ph) {
  dlg_ph.push_back(m.group(0));
  return dialogue_placeholder(dlg_ph.size() - 1);
}

// Order matters. Blanks shrink before shielding, so this applies inside dialogue too; only the
// full stops of a tag are protected. "A  dog... <d>[Chinese]等...</d> ." becomes "A dog.
// <d>[Chinese]等...</d>": the narrative dots collapse, the spoken ones stay, and the last strip
// removes the trailing " .".
std::string tidy_final_prompt(std::string_view text, std::vector<std::string>& dlg_ph) {
  std::string out = kHorizontalSpace.sub(" ", text);
  // Tokens are numbered by position in this list, so entries left from an earlier call would shift
  // the numbering.
  dlg_ph.clear();
  out = kChineseDialogueTag.sub([&dlg_ph](const Match& m) { return protect_d_tags(m, dlg_ph); }, out);
  out = kStops.sub(".", out);
  for (size_t i = 0; i < dlg_ph.size(); ++i) out = utf8::replace(out, dialogue_placeholder(i), dlg_ph[i]);
  out = kEmptyBars.sub(" ", out);
  // Strips both ends. A line break is not in the set, so it also halts the stripping of marks
  // behind it.
  return utf8::strip(out, " ,.;|");
}

void PayloadBuilder::final_prompt_pass(BuildContext& ctx) {
  FinalPromptState st = final_prompt_pass_one(ctx);
  final_prompt_pass_two(ctx, st);
}

// Collects in FinalPromptState what pass two needs: text, dialogue list, engine and translator.
// Apart from the fallback prompt, nothing is written to the payload here; the cleaned text gets
// there at the end of pass two.
FinalPromptState PayloadBuilder::final_prompt_pass_one(BuildContext& ctx) {
  const Logger& redteam = get_logger("pipeline.redteam");
  Json& payload = ctx.payload;
  const Json& asset = ctx.asset;
  const Json& extra = ctx.asset_extra;
  const std::string owner = shown(get_or(asset, "owner_ref", nullptr));
  FinalPromptState st;

  const Json& pp = jget(payload, "positive_prompt");
  if (!pp.is_null() && !pp.is_string())
    throw AttributeError(std::string("'") + py::type_name(pp) + "' object has no attribute 'strip'");
  st.final_prompt = text_of(pp);

  // The dialogue list: the asset's, else its elements', else none.
  Json dialogue = get_or(extra, "dialogue_in_video", nullptr);
  // A missing key lands here as well, since its default is null. An empty array does not: it is
  // accepted as no dialogue and the elements are not consulted.
  if (!dialogue.is_array()) {
    redteam.info("[redteam] dialogue_in_video 类型异常: " + std::string(py::type_name(dialogue)) + ", shot=" + owner +
                 " -> 降级到 elements 兜底");
    const Json elements = get_or(extra, "elements", Json::object());
    if (!elements.is_object())
      throw AttributeError(std::string("'") + py::type_name(elements) + "' object has no attribute 'get'");
    dialogue = get_or(elements, "dialogue_in_video", Json::array());
    if (!dialogue.is_array()) {
      redteam.info("[redteam] elements.dialogue_in_video 也非 list: " + std::string(py::type_name(dialogue)) +
                   " -> 降级为空列表");
      dialogue = Json::array();
    }
  }
  st.dialogue_list = dialogue;
  // One non-blank line is enough. The loop stops there, so a later item whose line is not text is
  // first noticed when pass two logs the list.
  for (const Json& item : st.dialogue_list)
    if (item.is_object() && !utf8::strip(text_field(item, "line")).empty()) {
      st.has_valid_dialogue = true;
      break;
    }
  redteam.info("[redteam] 对白终检: shot=" + owner + " has_valid_dialogue=" + shown(st.has_valid_dialogue) +
               " dialogue_count=" + std::to_string(st.dialogue_list.size()));

  if (utf8::strip(st.final_prompt).empty()) {
    redteam.info("[redteam] 检测到空 positive_prompt, shot=" + owner + " -> 使用 fallback prompt");
    st.final_prompt = kFallbackPrompt;
    payload["positive_prompt"] = kFallbackPrompt;
  }

  // An empty string counts as unset and lets the next source decide: the asset's h3_engine, then
  // the payload's storyboard_engine, then "".
  Json engine = get_or(extra, "h3_engine", nullptr);
  if (!truthy(engine)) engine = get_or(payload, "storyboard_engine", nullptr);
  if (!truthy(engine)) engine = "";
  if (!engine.is_string())
    throw AttributeError(std::string("'") + py::type_name(engine) + "' object has no attribute 'lower'");
  // Lower case makes the comparisons with "h3_ref2va" here and in pass two work for a stored
  // "H3_Ref2VA".
  st.engine = utf8::lower(engine.get_ref<const std::string&>());
  redteam.info("[redteam] 引擎路径: shot=" + owner + " engine=" + st.engine +
               " prompt_len=" + std::to_string(utf8::length(st.final_prompt)));

  // Section markers; shot markers stay for the reference-driven engine.
  st.final_prompt = (st.engine == "h3_ref2va" ? kRef2vaMarkers : kMarkers).sub(" ", st.final_prompt);

  // Only the address is kept, and pass two calls through it, so the translator must outlive both
  // passes.
  st.translator = options_.translator_for ? &options_.translator_for(st.engine) : &stages::get_translator(st.engine);
  // Each clean-up has its own try. When one throws, the assignment is not reached, the text stays
  // as it was and the next step still runs.
  try {
    st.final_prompt = st.translator->clean_audio_refs(st.final_prompt);
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] 音色声明清理跳过: ") + e.what());
  }
  try {
    st.final_prompt = st.translator->normalize_name_spaces(st.final_prompt);
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] 名字空格规范化跳过: ") + e.what());
  }
  // Runs after the marker removal and the translator, so the blanks those steps leave are
  // collapsed too.
  st.final_prompt = tidy_final_prompt(st.final_prompt, ctx.dlg_ph);
  return st;
}

// Needs the state of pass one, including its translator pointer. The dialogue repairs run only
// when some line has text; the dump, the write-back and the section check run for each clip.
void PayloadBuilder::final_prompt_pass_two(BuildContext& ctx, FinalPromptState& st) {
  const Logger& redteam = get_logger("pipeline.redteam");
  const Json& asset = ctx.asset;
  const std::string pipeline_sep = separator("[pipeline] ", 48);
  std::string& text = st.final_prompt;

  const std::string shot_line =
      "[pipeline] 镜头ID: " + shown(required(asset, "owner_ref")) + " | 资产ID: " + shown(required(asset, "asset_id"));
  if (!st.has_valid_dialogue) {
    log_line("[pipeline] ═══════ V6.3.4 无对白镜头（信任官方示例，保留自然描述）═══════");
    log_line(shot_line);
    log_line("[pipeline] 保留自然描述，不清理语音词汇，不追加 Dialogue: none.");
    log_line(pipeline_sep);
  } else {
    log_line("[pipeline] ═══════ V6.3.2 终极对白终检（有对白镜头）═══════");
    log_line(shot_line);
    log_line("[pipeline] 对白句数: " + std::to_string(st.dialogue_list.size()));
    size_t i = 0;
    for (const Json& item : st.dialogue_list) {
      // Counted before the type check, so the logged number is the item's place in the list even
      // when other items are skipped.
      ++i;
      if (!item.is_object()) continue;
      const std::string speaker = item.contains("speaker") ? shown(item["speaker"]) : "?";
      log_line("[pipeline]   对白" + std::to_string(i) + ": [" + speaker + "] " + utf8::head(text_field(item, "line"), 40) +
               "...");
    }

    // "<d> [zh]你好</d>" becomes "<d>[Chinese]你好</d>". Done before the repairs below, so they
    // receive the new mark.
    text = kOldMark.sub("<d>[Chinese]", text);
    const size_t tags = kChineseDialogueTagAnyCase.finditer(text).size();
    log_line("[pipeline] 对白标签数: " + std::to_string(tags));
    log_line(pipeline_sep);

    // Speaker-mark repair of the stage module.
    try {
      if (!st.dialogue_list.empty() && !text.empty()) {
        // The repair works on a document with a list of shots, so this clip is wrapped as a single
        // shot and its prompt is read back from there. If the repair throws, text has not been
        // assigned and keeps its value.
        Json data = Json{{"shots", Json::array({Json{{"shot_id", shown(get_or(asset, "owner_ref", "?"))},
                                                     {"video_prompt", text},
                                                     {"dialogue_in_video", st.dialogue_list},
                                                     {"speaker_ids", ""}}})}};
        if (options_.speaker_marks) options_.speaker_marks->fix_dialogue_speaker_marks(data);
        else stages::fix_dialogue_speaker_marks(data);
        const Json& repaired = data["shots"][0]["video_prompt"];
        // Whether anything was repaired is judged by comparing the text; the returned number of
        // repairs is not used.
        if (repaired != Json(text)) {
          text = text_of(repaired);
          log_line("[pipeline] ★ 对白说话人标记兜底修复已应用（官方配对/避让规则）");
        }
      }
    } catch (const std::exception& e) {
      log_line(std::string("[pipeline] 对白标记兜底修复跳过: ") + e.what());
    }

    // Voice descriptions bound to their speakers.
    const std::string before = text;
    try {
      text = st.translator->rewrite_voice_desc(text);
      if (text != before)
        log_line("[pipeline] ★无主语声音句已改写绑定说话人: 官方格式=角色名 (<Subject N>) speaks in 声音描述, (Sx) says:");
    } catch (const std::exception& e) {
      // The saved copy already holds the speaker-mark repair, so a failure here drops only the
      // voice rewrite.
      text = before;
      log_line(std::string("[pipeline] 声音句改写兜底跳过: ") + e.what());
    }
  }

  // Diagnostic dump.
  const std::string diag_id = shown(get_or(asset, "owner_ref", "?"));
  const std::string diag_aid = shown(get_or(asset, "asset_id", "?"));
  const size_t newlines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  log_line("[h3_diag] ═══ 送H3前 positive_prompt 诊断 [" + diag_id + "/" + diag_aid + "] ═══");
  log_line("[h3_diag] 引擎: " + st.engine + " | 长度: " + std::to_string(utf8::length(text)) + " 字符 | 换行符: " +
           std::to_string(newlines) + " 个");
  // Line breaks are shown as a visible \n to keep the dump on one log line. Each adds a character:
  // a text of 1990 with 20 breaks gives a preview of 2010, of which 2000 are logged and 10
  // reported as remaining.
  const std::string preview = utf8::replace(text, "\n", "\\n");
  const size_t preview_len = utf8::length(preview);
  log_line("[h3_diag] " + utf8::head(preview, 2000));
  if (preview_len > 2000) log_line("[h3_diag] ...(剩余 " + std::to_string(preview_len - 2000) + " 字符)");
  log_line(separator("[h3_diag] ", 52));

  // This replaces whatever earlier steps stored. It comes before the section check, which
  // therefore reports on the text as sent on.
  ctx.payload["positive_prompt"] = text;

  if (st.engine == "h3_ref2va") {
    Json missing = Json::array();
    for (std::string_view s : kRequiredSections)
      if (!has(text, s)) missing.push_back(std::string(s));
    const std::string owner = shown(get_or(asset, "owner_ref", nullptr));
    if (!missing.empty())
      redteam.info("[redteam] 6段名缺失: shot=" + owner + " missing=" + shown(missing));
    else
      redteam.info("[redteam] 6段名完整: shot=" + owner);
  }

  vlog(ctx, "V6.3终极对白终检完成: has_dialogue=" + shown(st.has_valid_dialogue) +
                ", final_len=" + std::to_string(utf8::length(text)));
}

}  // namespace orvane::production
