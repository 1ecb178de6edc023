// The characters' appearance appended to a clip prompt, by continuity level and engine,
// with comment lines dropped and @mentions turned into subject labels; the prompt is
// written back to the asset record.
#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/payload/payload_builder.h"
#include "production/payload/payload_detail.h"

namespace orvane::production {

using namespace payload_detail;

// Adds the characters' looks to a clip prompt so that the engine draws them consistently. Two
// texts are kept apart: the payload's prompt, which loses comment lines and has its mentions
// replaced, and the asset record's prompt, which keeps its own wording and gets only the tail. The
// injection cleans the payload text, decides which characters the shot must show, builds one entry
// for each in the engine's wording, and appends the same tail to both texts. On a rebuild,
// strip_feature_tail first takes the earlier tail off the record, which works only while the
// labels it searches for match the ones the injection writes.
const std::string_view PORTRAIT_COMPOSITION_HINT =
    " | 构图约束: vertical composition, all characters fully centered and visible in frame, no body cropping at "
    "frame edges, complete composition";

namespace {

// These must stay identical to the labels that open `block` in inject_character_features. If one
// is changed on one side only, the old block is no longer found and each rebuild adds another to
// the record.
constexpr std::array<std::string_view, 4> kBlockLabels = {"Subject definitions: ", "Characters in scene: ",
                                                          "★人物特征锁定★: ", "角色特征: "};
// Compared with a lower-cased prompt, so entries here must be lower case.
constexpr std::array<std::string_view, 3> kSixSectionMarkers = {"subject_definitions", "subject definitions:",
                                                                "detailed description:"};

const Regex kNewlineRuns(Regex::first_use, "\\n{3,}");

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

Json as_list(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

// The first character_views entry of the name decides; "" when it has no position.
std::string position_hint(const Json& elements, const std::string& name) {
  const Json& views = jget(elements, "character_views");
  if (!views.is_array()) return "";
  for (const Json& v : views) {
    if (!v.is_object() || jget(v, "name") != name) continue;
    // A position of "left" gives " (positioned at left of frame)".
    const Json& pos = jget(v, "position");
    return truthy(pos) ? " (positioned at " + text_of(pos) + " of frame)" : "";
  }
  return "";
}

}  // namespace

// Cuts at the earliest label, whichever it is; with none found, cut stays npos and the whole text
// is kept. The loop afterwards handles a tail that was only the composition hint, as written for
// six-section prompts, and removes repeated ones as well.
std::string strip_feature_tail(std::string_view prompt) {
  size_t cut = std::string_view::npos;
  for (std::string_view label : kBlockLabels) cut = std::min(cut, prompt.find(" | " + std::string(label)));
  std::string out(prompt.substr(0, cut));
  while (utf8::ends_with(out, PORTRAIT_COMPOSITION_HINT)) out.resize(out.size() - PORTRAIT_COMPOSITION_HINT.size());
  return out;
}

void PayloadBuilder::inject_character_features(BuildContext& ctx) {
  const Json& asset = ctx.asset;
  const Json& asset_extra = jget(asset, "extra");
  const Json extra = truthy(asset_extra) && asset_extra.is_object() ? asset_extra : Json::object();
  // A prompt the user has revised is left alone: neither the payload nor the record is changed.
  if (truthy(jget(extra, "user_revised"))) {
    log_line("[pipeline] _inject_character_features: 跳过（user_revised=True）: " +
             (ctx.asset_id.empty() ? std::string("?") : ctx.asset_id));
    return;
  }
  Json& payload = ctx.payload;
  const std::string owner_ref = shown(get_or(asset, "owner_ref", nullptr));
  const std::string kind = shown(get_or(asset, "kind", nullptr));
  try {
    const Json& el = jget(extra, "elements");
    const Json elements = truthy(el) ? el : Json::object();
    const Json stage = store_.load_stage(ctx.pid, "characters");
    Json char_list = truthy(stage) ? get_or(stage, "characters", Json::array()) : Json::array();
    if (!char_list.is_array()) char_list = Json::array();

    // Comment lines.
    const Json& current = required(payload, "positive_prompt");
    // This throw, like the KeyError for a missing prompt, ends in the catch below, so the build
    // goes on without the injection.
    if (!current.is_string()) throw TypeError("positive_prompt 不是文本: " + py::repr(current));
    std::string cur = current.get<std::string>();
    {
      std::vector<std::string> kept;
      size_t dropped = 0;
      for (const std::string& line : utf8::split(cur, "\n")) {
        // Only lines that begin with "//" after trimming are dropped; a "//" further along a line
        // stays.
        if (utf8::starts_with(utf8::strip(line), "//"))
          ++dropped;
        else
          kept.push_back(line);
      }
      if (dropped > 0) {
        // Dropping a line can leave a wide gap: "a", blank, "// x", blank, "b" would keep three
        // newlines in a row, which are reduced to two. Text without comment lines keeps its
        // spacing.
        const std::string cleaned = kNewlineRuns.sub("\n\n", utf8::join(kept, "\n"));
        log_line("[pipeline] ★//注释清洗 shot=" + (truthy(jget(asset, "owner_ref")) ? owner_ref : "?") + " 删除" +
                 std::to_string(dropped) + "行//注释 原长度=" + std::to_string(utf8::length(cur)) +
                 "字符 新长度=" + std::to_string(utf8::length(cleaned)) + "字符");
        cur = cleaned;
        // Stored at once, so the cleaned text stays in the payload even when no character is
        // injected.
        payload["positive_prompt"] = cur;
      }
    }

    // Continuity level and the characters the shot must show.
    const Json meta = store_.get_meta(ctx.pid);
    // A project without this rule counts as strict. Only strict fills `forced`, the characters
    // that are injected even when the prompt doesn't name them.
    const Json cc_level = get_or(jget(meta, "continuity_rules"), "character_consistency", "strict");
    const bool strict = cc_level == "strict";
    std::vector<std::string> forced;
    if (strict) {
      Json source = Json::array();
      // The shot's own element names come first; the storyboard is searched by shot_id only when
      // there are none.
      if (elements.is_object() && truthy(jget(elements, "character_names"))) {
        source = elements["character_names"];
      } else if (truthy(jget(extra, "shot_id"))) {
        try {
          const Json storyboard = store_.load_stage(ctx.pid, "storyboard");
          const Json& shots = jget(storyboard, "shots");
          if (shots.is_array())
            for (const Json& s : shots)
              if (s.is_object() && jget(s, "shot_id") == extra["shot_id"]) {
                const Json& in_shot = jget(s, "characters_in_shot");
                if (truthy(in_shot)) source = in_shot;
                break;
              }
        } catch (const std::exception&) {
          // An unreadable storyboard costs only the forced names; characters named in the prompt
          // can still be injected.
          source = Json::array();
        }
      }
      if (source.is_array())
        for (const Json& n : source) forced.push_back(text_of(n));
    }

    // Characters by name (a later record of the same name wins) and in stage order.
    std::map<std::string, Json> index;
    std::vector<std::string> named;
    for (const Json& c : char_list) {
      if (!c.is_object() || !truthy(jget(c, "name"))) continue;
      const std::string name = text_of(c["name"]);
      index[name] = c;
      named.push_back(name);
    }
    std::vector<std::string> ordered;
    // Forced characters lead in their own order, without those that have no record, followed by
    // others the prompt names. With forced [B], records [A, B, C] and a prompt naming C, the order
    // is [B, C]. Without forced names all records are candidates, and the test in the loop below
    // does the filtering.
    if (!forced.empty()) {
      for (const auto& n : forced)
        if (index.count(n)) ordered.push_back(n);
      for (const auto& n : named)
        if (has(cur, n) && !listed(ordered, n)) ordered.push_back(n);
    } else {
      ordered = named;
    }

    const std::string engine = utf8::lower(text_of(get_or(payload, "storyboard_engine", "")));
    Json subject_map = get_or(payload, "_at_subject_map", Json::object());
    Json mention_order = get_or(payload, "_at_character_order", Json::array());
    // Both values are copied above and then removed whatever the engine, so these working keys
    // don't travel on with the payload.
    payload.erase("_at_subject_map");
    payload.erase("_at_character_order");
    const bool ref_engine = engine == "h3_ref2va";
    const bool qwen = utf8::starts_with(engine, "qwen");
    const bool flux = utf8::starts_with(engine, "flux");
    const bool h3 = utf8::starts_with(engine, "h3");
    const bool mention_mode = truthy(subject_map) && truthy(mention_order) && ref_engine;
    // index[name] would insert an empty record for an unknown name, so callers check index.count
    // first.
    auto appearance_of = [&](const std::string& name) { return utf8::strip(text_of(get_or(index[name], "appearance", ""))); };
    std::vector<std::string> entries;

    if (mention_mode) {
      for (const Json& m : mention_order) {
        const std::string mention = text_of(m);
        // Takes the character's name out of a mention: "@Ana@side" loses its first character and
        // is cut at the next "@", giving "Ana".
        const std::string rest = utf8::slice(mention, 1);
        const std::string name = rest.substr(0, rest.find('@'));
        if (!index.count(name)) continue;
        const std::string appearance = appearance_of(name);
        const Json label = get_or(subject_map, mention, nullptr);
        // A mention without an appearance or label gets no entry, but the replacement below still
        // covers it if the map holds it.
        if (appearance.empty() || !truthy(label)) continue;
        const std::string role = utf8::strip(text_of(get_or(index[name], "role", "")));
        entries.push_back(text_of(label) + ": " + name + (role.empty() ? "" : " (" + role + ")") +
                          ", appearance: " + appearance);
      }
      // Longer mentions first, so "@Ana" never cuts into "@Ana@side".
      std::vector<std::pair<std::string, std::string>> swaps;
      if (subject_map.is_object())
        for (const auto& [mention, label] : subject_map.items())
          if (!mention.empty()) swaps.emplace_back(mention, text_of(label));
      std::stable_sort(swaps.begin(), swaps.end(), [](const auto& a, const auto& b) {
        return utf8::length(a.first) > utf8::length(b.first);
      });
      std::string replaced = text_of(payload["positive_prompt"]);
      for (const auto& [mention, label] : swaps) replaced = utf8::replace(replaced, mention, label);
      payload["positive_prompt"] = replaced;
      // `cur` has to follow the replacement, because the section check, the final prompt and the
      // closing log all read it.
      cur = replaced;
      log_line("[pipeline] @引用模式: 已替换 video_prompt 中 " + std::to_string(subject_map.size()) + " 个 @引用, 注入 " +
               std::to_string(entries.size()) + " 个 Subject definitions");
    } else {
      int counter = 0;
      for (const auto& name : ordered) {
        if (name.empty() || !index.count(name)) continue;
        const std::string appearance = appearance_of(name);
        if (appearance.empty()) continue;
        // The reference engine always gets an entry for a forced character, even if the prompt
        // already holds the appearance text. Otherwise the character must be named or forced, and
        // an appearance already in the prompt is not repeated.
        const bool is_forced = strict && listed(forced, name);
        const bool inject =
            (ref_engine && is_forced) || ((has(cur, name) || is_forced) && !has(cur, appearance));
        if (!inject) continue;
        // Counts injected characters only, so skipped ones leave no gap in the subject numbers.
        // For qwen the image number is one higher: the first entry refers to Image 2.
        ++counter;
        const std::string n = std::to_string(counter);
        if (ref_engine)
          entries.push_back("<Subject " + n + ">" + position_hint(elements, name) + ": " + name +
                            ", appearance: " + appearance);
        else if (qwen)
          entries.push_back(name + " (" + appearance + "), referenced as Image " + std::to_string(counter + 1));
        else if (flux || h3)
          entries.push_back(name + " with " + appearance);
        else if (strict)
          entries.push_back("(" + name + ":" + appearance + ":1.3)");
        else
          entries.push_back(name + "(" + appearance + ")");
      }
    }

    // The record keeps its own text (comments and mentions included) with this build's tail
    // in place of an earlier build's.
    const Json& stored = jget(asset, "prompt");
    // Built from the record and not from `cur`, otherwise the user's comments and mentions would
    // be lost on the first build.
    const std::string record_base = strip_feature_tail(text_of(stored));
    const std::string engine_shown = engine.empty() ? "unknown" : engine;
    if (!entries.empty()) {
      int64_t width = 0;
      int64_t height = 0;
      const Json w = truthy(jget(payload, "width")) ? payload["width"] : Json(0);
      const Json h = truthy(jget(payload, "height")) ? payload["height"] : Json(0);
      const auto wi = py::try_int(w);
      const auto hi = py::try_int(h);
      // Both sizes must parse, or both stay 0 and no hint is added.
      if (wi && hi) {
        width = *wi;
        height = *hi;
      }
      // 720x1280 gets the hint; 1280x720 and square sizes don't. The width test keeps a missing
      // width (0) with a known height from passing as portrait.
      const std::string hint = width > 0 && height > width ? std::string(PORTRAIT_COMPOSITION_HINT) : "";
      const std::string low = utf8::lower(cur);
      const bool six = std::any_of(kSixSectionMarkers.begin(), kSixSectionMarkers.end(),
                                   [&](std::string_view m) { return has(low, m); });
      std::string tail;
      // A six-section prompt is taken to define its subjects already, so the entries are left out
      // and the tail is the hint alone, or empty.
      if (ref_engine && six) {
        tail = hint;
        log_line("[pipeline] V5.0 六章节格式已存在，跳过 Subject definitions 自动追加 (engine=" + engine_shown +
                 ", shots=" + std::to_string(entries.size()) + ") → " + owner_ref + " (" + kind + ")");
      } else {
        // The branches follow the entry formats chosen above, and each opening label has its twin
        // in kBlockLabels.
        std::string block;
        if (mention_mode || ref_engine)
          block = "Subject definitions: " + utf8::join(entries, "; ");
        else if (qwen || flux || h3)
          block = "Characters in scene: " + utf8::join(entries, "; ");
        else if (strict)
          block = "★人物特征锁定★: " + utf8::join(entries, "；") +
                  " (character consistency: strict, 必须严格保持人物外貌一致)";
        else
          block = "角色特征: " + utf8::join(entries, "；");
        // The " | " in front of the label is part of what strip_feature_tail looks for.
        tail = " | " + block + hint;
      }
      // The same tail goes on two different bases: the cleaned text for this task, the user's own
      // text for the record.
      payload["positive_prompt"] = cur + tail;
      library_.update_asset_fields(ctx.pid, ctx.asset_id, Json{{"prompt", record_base + tail}});
      log_line("[pipeline] 注入角色特征: " + std::to_string(entries.size()) + " 个角色 (engine=" + engine_shown +
               ", cc=" + shown(cc_level) + ", forced=" + std::to_string(forced.size()) + ") → " + owner_ref + " (" +
               kind + ")");
      if (!forced.empty())
        log_line("[pipeline] 注入顺序对照: ordered_names=" + shown(as_list(ordered)) +
                 " forced_char_names=" + shown(as_list(forced)));
    } else if (stored.is_string() && record_base != stored.get_ref<const std::string&>()) {
      // Nothing was injected this time, so a tail left by an earlier build is taken off the
      // record, for example after a character was removed from the shot. The record is written
      // only if the text really changes.
      library_.update_asset_fields(ctx.pid, ctx.asset_id, Json{{"prompt", record_base}});
    }

    // For the log only. `cur` doesn't include the new tail, so a name that occurs just in the
    // injected block isn't counted as present.
    std::vector<std::string> present;
    for (const auto& n : named)
      if (has(cur, n)) present.push_back(n);
    if (entries.empty() && !named.empty() && present.empty())
      log_line("[pipeline] ⚠ 未注入角色特征：prompt 中未出现任何角色名 (" + shown(as_list(named)) + ") → " + owner_ref);
    if (!present.empty()) log_line("[pipeline] ✅ 角色特征注入完成: " + shown(as_list(present)) + " → " + owner_ref);
  } catch (const std::exception& e) {
    // A failure is logged and not passed on; changes already made to the payload, such as the
    // comment clean-up, remain.
    log_line(std::string("[pipeline] 角色特征注入失败（忽略）: ") + e.what());
  }
}

}  // namespace orvane::production
