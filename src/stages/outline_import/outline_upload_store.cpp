// The storing half of the outline upload: the old-episode guard, the continuity rules, the
// upload mode, the natural shot order, the outline text and its statistics, the art-style
// rewrite, the text asset, the clean-up of earlier outlines, the confirmed early stages and
// the upload history.
//
// Order: nothing is written before the guard has passed; the new text asset is stored before
// earlier text outlines are deleted and before the continuation clean-up, so a failed store
// deletes nothing. Every meta change is one update_meta.
#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "core/shot_id.h"
#include "stages/outline_import/outline_import_detail.h"
#include "stages/outline_import/outline_import_routes.h"
#include "stages/outline_import/outline_upload.h"
#include "stages/prompts/art_styles.h"
#include "web/error_reply.h"

namespace orvane::stages {

using namespace outline_detail;

// --- natural shot order -------------------------------------------------------------------

namespace {

bool number_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

bool operator<(const ShotKey& a, const ShotKey& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.scene != b.scene) return number_less(a.scene, b.scene);
  if (a.shot != b.shot) return number_less(a.shot, b.shot);
  return a.text < b.text;
}

bool operator==(const ShotKey& a, const ShotKey& b) {
  return a.rank == b.rank && a.scene == b.scene && a.shot == b.shot && a.text == b.text;
}

ShotKey shot_natural_key(const Json& shot_id) {
  static const Regex& well_formed = shot_id_grammar();
  const std::string text = truthy(shot_id) ? py::str(shot_id) : std::string();
  const std::string trimmed = utf8::strip(text);
  if (auto m = well_formed.match(trimmed)) return {0, digit_run_number(m->group(1)), digit_run_number(m->group(2)), m->group(3)};
  return {1, "0", "0", text};
}

namespace {

constexpr const char* kTag = "[upload_prompt_doc] ";

void log_tagged(const std::string& text) { log_line(kTag + text); }

void require_map(const Json& meta) {
  if (!meta.is_object()) throw TypeError("项目元数据不是映射");
}

// str(s.get("shot_id", "")) of every entry; AttributeError for an entry that is no map.
std::vector<std::string> shot_ids(const Json& list) {
  std::vector<std::string> out;
  for (const Json& s : list) {
    if (!s.is_object()) throw AttributeError(std::string("'") + type_name(s) + "' object has no attribute 'get'");
    out.push_back(py::str(get(s, "shot_id", empty_text())));
  }
  return out;
}

void sort_shot_collections(Json& po) {
  try {
    for (const char* name : {"storyboard", "video_prompts"}) {
      if (!po.is_object() || !po.contains(name)) continue;
      Json& member = po[name];
      Json* list = &member;
      if (member.is_object()) list = member.contains("shots") ? &member["shots"] : nullptr;
      if (list == nullptr || !list->is_array() || list->size() < 2) continue;
      const std::vector<std::string> before = shot_ids(*list);
      try {
        std::vector<std::pair<ShotKey, size_t>> keys;
        keys.reserve(list->size());
        for (size_t i = 0; i < list->size(); ++i) {
          const Json& s = (*list)[i];
          keys.emplace_back(shot_natural_key(s.is_object() ? get(s, "shot_id") : Json()), i);
        }
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        Json sorted = Json::array();
        for (const auto& [key, i] : keys) sorted.push_back(std::move((*list)[i]));
        *list = std::move(sorted);
      } catch (const std::exception& e) {
        log_tagged(std::string("★镜头排序异常（不阻止上传）: ") + e.what());
        continue;
      }
      const std::vector<std::string> after = shot_ids(*list);
      if (before != after) {
        log_tagged(std::string("★镜头顺序纠正: ") + name + ".shots 总纲原顺序与编号不一致，已按编号自然排序");
        log_tagged("  排序前: " + utf8::join(before, " -> "));
        log_tagged("  排序后: " + utf8::join(after, " -> "));
      } else {
        log_tagged("镜头顺序检查通过（无需重排）: " + utf8::join(after, " -> "));
      }
    }
  } catch (const std::exception& e) {
    log_tagged(std::string("★镜头排序外层异常（不阻止上传）: ") + e.what());
  }
}

// --- statistics ---------------------------------------------------------------------------

// Python's sum of numbers: an integer until the first real number.
class DurationSum {
 public:
  void add(const Json& v) {
    if (!is_number(v)) throw TypeError("duration_sec 不是数字: " + py::repr(v));
    if (real_) {
      f_ += v.get<double>();
    } else if (v.is_number_float()) {
      real_ = true;
      f_ = static_cast<double>(i_) + v.get<double>();
    } else if (__builtin_add_overflow(i_, v.get<int64_t>(), &i_)) {
      throw ValueError("duration_sec 总和溢出");
    }
  }
  Json value() const { return real_ ? Json(f_) : Json(i_); }

 private:
  bool real_ = false;
  int64_t i_ = 0;
  double f_ = 0;
};

// (po.get(key) or {}) as a map: AttributeError for a set value that is no map.
const Json& map_or_empty(const Json& po, std::string_view key) {
  static const Json empty = Json::object();
  const Json& v = get(po, key);
  if (!truthy(v)) return empty;
  if (!v.is_object()) throw AttributeError(std::string("'") + type_name(v) + "' object has no attribute 'get'");
  return v;
}

size_t list_size(const Json& v) { return v.is_array() ? v.size() : 0; }
// len(value or [])
size_t entries(const Json& v) { return truthy(v) ? length(v) : 0; }

Json count_stats(const Json& po, const std::string& outline_text, const std::string& mode) {
  const Json& storyboard = map_or_empty(po, "storyboard");
  const Json& video_prompts = map_or_empty(po, "video_prompts");
  DurationSum total;
  const Json& shots = get(storyboard, "shots");
  if (truthy(shots))
    walk(shots, [&](const Json& s) {
      if (!s.is_object()) throw AttributeError(std::string("'") + type_name(s) + "' object has no attribute 'get'");
      total.add(get(s, "duration_sec", Json(0)));
    });
  Json stats = Json::object();
  stats["characters"] = list_size(get(po, "characters"));
  stats["scenes"] = list_size(get(po, "scenes"));
  stats["shots"] = entries(shots);
  stats["video_prompts"] = entries(get(video_prompts, "shots"));
  stats["total_duration_sec"] = total.value();
  stats["text_length"] = utf8::length(outline_text);
  stats["mode"] = mode;
  return stats;
}

// --- the confirmed early stages -----------------------------------------------------------

Json stage_head(const std::string& note) {
  Json r = Json::object();
  r["auto_confirmed"] = true;
  r["source"] = "upload_prompt_doc";
  r["note"] = note;
  return r;
}

// The project values the document gives, in the forms the setup takes: texts that are not
// blank, a total length above 0 (the declared one, else the shots' sum) and a whole episode
// count of at least 1. What it does not give is left out.
Json document_project_values(const Json& po, const Json& shots_total) {
  Json out = Json::object();
  const Json& declared = get(po, "meta");
  static const Json none = Json::object();
  const Json& m = declared.is_object() ? declared : none;
  for (const char* key : {"title", "genre", "synopsis", "notes"}) {
    const Json& v = jget(m, key);
    if (v.is_string() && !utf8::strip(v.get<std::string>()).empty()) out[key] = v;
  }
  auto positive = [](const Json& v) { return v.is_number() && v.get<double>() > 0; };
  const Json& total = jget(m, "target_total_sec");
  if (positive(total)) out["target_total_sec"] = total;
  else if (positive(shots_total)) out["target_total_sec"] = shots_total;
  const Json& episodes = jget(m, "episode_count");
  if (episodes.is_number_integer() && episodes.get<int64_t>() >= 1) out["episode_count"] = episodes;
  return out;
}

// [item.get(key, "") for item in (po.get(list) or [])]
Json field_list(const Json& po, std::string_view list, std::string_view key) {
  Json out = Json::array();
  const Json& items = get(po, list);
  if (truthy(items))
    walk(items, [&](const Json& item) {
      if (!item.is_object()) throw AttributeError(std::string("'") + type_name(item) + "' object has no attribute 'get'");
      out.push_back(get(item, key, empty_text()));
    });
  return out;
}

// A scene's beats as the script stage keeps them: records. A beat the document wrote as a text
// (or a number) becomes a record with that text as its action; records stay as they are and
// empty entries go. A value that is no list is left for the script's readers to refuse.
Json script_beats(const Json& beats) {
  if (!beats.is_array()) return beats;
  Json out = Json::array();
  for (const Json& b : beats) {
    if (b.is_object()) {
      out.push_back(b);
    } else if (b.is_string() || b.is_number()) {
      if (const std::string text = utf8::strip(py::str(b)); !text.empty()) out.push_back(Json{{"action", text}});
    }
  }
  return out;
}

}  // namespace

// --- the storing half ---------------------------------------------------------------------

web::Reply OutlineImport::store_outline(Accepted& doc, LaterWorkAnswer later) {
  const std::string& pid = doc.pid;
  Json& po = doc.po_data;
  const Json rules = jget(doc.validation, "continuity_rules");
  const Json warnings = get(doc.validation, "warnings", empty_list());
  const bool append = doc.mode == "append";

  // The old-episode guard, before anything of the project is written.
  const std::string fp = outline_fingerprint(po);
  const auto [blocked, guard_message] = check_old_episode_reupload(store_, pid, fp);
  if (blocked) {
    log_tagged("★旧集回传保护拦截: " + guard_message.substr(0, guard_message.find('\n')));
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = guard_message;
    body["blocked_by"] = "old_episode_reupload";
    return web::json_reply(body, 400);
  }

  // Continuity rules into the meta.
  try {
    store_.update_meta(pid, [&](Json& meta) {
      require_map(meta);
      meta["continuity_rules"] = rules;
    });
    log_tagged("V1.0.8 B8：已保存 continuity_rules 到项目元数据：" + dump_stream(rules));
  } catch (const std::exception& e) {
    log_tagged(std::string("保存 continuity_rules 失败（不阻止上传）: ") + e.what());
  }

  // The continuation flag. Without a stored flag the clean-up would delete the character and
  // scene images that the mode keeps: the request fails instead.
  if (append) {
    try {
      store_.update_meta(pid, [](Json& meta) {
        require_map(meta);
        meta["continuation"] = true;
      });
      log_tagged("续传模式：已设置 continuation=True，将保留旧人物/场景资产，只删旧分镜资产");
    } catch (const std::exception& e) {
      log_tagged(std::string("设置 continuation 标记失败: ") + e.what());
      throw;
    }
  } else {
    try {
      if (truthy(jget(store_.get_meta(pid), "continuation"))) {
        store_.update_meta(pid, [](Json& meta) {
          require_map(meta);
          if (truthy(jget(meta, "continuation"))) meta["continuation"] = false;
        });
        log_tagged("非续传模式：已清除 continuation 标记");
      }
    } catch (const std::exception&) {
    }
  }

  sort_shot_collections(po);

  // The outline text and its statistics.
  std::string outline_text = dump_stored(po);
  Json stats = count_stats(po, outline_text, doc.mode);
  if (append) {
    Json counts = Json::object();
    counts["characters"] = stats["characters"];
    counts["scenes"] = stats["scenes"];
    counts["shots"] = stats["shots"];
    stats["append_info"] = Json{{"new_added", counts}, {"merged", counts}};
  }
  const std::string total = py::str(stats["total_duration_sec"]);

  // The project's art style wins over the outline's declared one.
  std::string style_note;
  try {
    const Json meta = store_.get_meta(pid);
    const std::string project_style = utf8::strip(truthy(jget(meta, "art_style"))
                                                      ? text_for(jget(meta, "art_style"), "strip")
                                                      : std::string());
    if (!project_style.empty() && ART_STYLE_H3_DECLARATIONS.contains(project_style)) {
      const std::optional<std::string> declared = detect_overview_art_style(po);
      if (declared && *declared != project_style) {
        const int n = rewrite_overview_style_declarations(po, project_style);
        if (n > 0) {
          outline_text = dump_stored(po);
          style_note = "；画风已按立项设置统一: 总纲声明'" + *declared + "' → 立项'" + project_style + "'（" +
                       std::to_string(n) + "处声明句已重写）";
          log_tagged("★画风立项主导: 总纲'" + *declared + "' → 立项'" + project_style + "'（" + std::to_string(n) +
                     "处声明句重写为H3官方句式）");
        }
      } else if (declared) {
        log_tagged("画风一致无需重写: 立项=" + *declared);
      }
    }
  } catch (const std::exception& e) {
    log_tagged(std::string("画风重写异常（不阻止上传）: ") + e.what());
  }

  // Earlier user text outlines, listed before the new one is stored.
  std::optional<std::vector<std::string>> earlier;
  try {
    std::vector<std::string> ids;
    for (const Json& a : services_.assets.list_pipeline(pid)) {
      if (!a.is_object()) throw AttributeError(std::string("'") + type_name(a) + "' object has no attribute 'get'");
      if (jget(a, "kind") == "prompt_overview" && jget(a, "stage_source") == "manual" && jget(a, "media_type") == "text")
        ids.push_back(py::str(jget(a, "asset_id")));
    }
    earlier = std::move(ids);
  } catch (const std::exception&) {
  }

  // The text asset: the one result the reply depends on; its failure ends the request.
  const std::string label = append ? "追加导入" : "文档导入";
  const std::string notes = "从文件 " + doc.client_filename + " " + label + "。" + py::str(stats["characters"]) +
                            "人物," + py::str(stats["scenes"]) + "场景," + py::str(stats["shots"]) + "镜头," +
                            total + "秒";
  const Json asset = services_.assets.add_text(pid, "prompt_overview", "提示词大纲（" + label + "）",
                                               "导入文档", outline_text, notes);

  if (earlier) {
    try {
      const std::string new_id = py::str(jget(asset, "asset_id"));
      for (const auto& id : *earlier)
        if (id != new_id) services_.assets.remove(pid, id);
    } catch (const std::exception&) {
    }
  }

  // Continuation: the previous episode's overview and what was made after it, unless the user
  // keeps them (then each is marked as made before the outline changed).
  std::string later_note = "人物图和场景图保留，新内容需重新生成。";
  if (append) {
    switch (later) {
      case LaterWorkAnswer::keep_and_mark:
        try {
          services_.reset.mark_kept(pid, "prompt_overview", "outline");
          later_note = "已保留后续工作（标记为上游已修改），可按需重新生成。";
        } catch (const std::exception& e) {
          log_tagged(std::string("续传模式标记后续工作失败: ") + e.what());
          later_note = std::string("保留后续工作时标记失败: ") + e.what();
        }
        break;
  case LaterWorkAnswer::reset:
  case LaterWorkAnswer::cancel:
        try {
          const fs::path dir = store_.project_dir(pid);
          store_.set_stage_status(pid, "prompt_overview", "pending");
          const fs::path files[] = {stage_file_path(dir, "prompt_overview"), draft_file_path(dir, "prompt_overview"),
                                    review_file_path(dir, "prompt_overview"), stage_file_path(dir, "characters"),
                                    stage_file_path(dir, "scenes"),           stage_file_path(dir, "storyboard"),
                                    stage_file_path(dir, "video_prompts")};
          for (const fs::path& file : files) {
            std::error_code ec;
            if (fs::is_regular_file(file, ec)) fs::remove(file, ec);
          }
          services_.reset.reset_downstream_stages(pid, "prompt_overview");
          log_tagged("续传模式：已完整清理下游阶段(含confirmed/draft/review/legacy文件+资产库)");
          later_note = "已清空上一集的提示词总纲及其后续阶段，人物图和场景图保留，新内容需重新生成。";
        } catch (const std::exception& e) {
          log_tagged(std::string("续传模式完整清理失败: ") + e.what());
          later_note = std::string("清理上一集的后续阶段失败: ") + e.what() + "，请检查后续阶段后再继续。";
        }
        break;
    }
  }

  // Setup, outline and script written and confirmed from the outline.
  std::optional<std::string> confirm_failure;
  try {
    const std::string note = "由提示词大纲文档导入时自动确认（" + local_time("%Y-%m-%d %H:%M:%S") + "）" + style_note;
    // The setup is confirmed from the document: the project takes the values it gives, as it
    // takes a confirmed setup's, and the setup form shows them.
    const Json given = document_project_values(po, stats["total_duration_sec"]);
    if (!given.empty()) {
      store_.update_meta(pid, [&](Json& meta) {
        require_map(meta);
        for (const auto& [key, value] : given.items()) meta[key] = value;
      });
      std::string keys;
      for (const auto& [key, value] : given.items()) keys += (keys.empty() ? "" : ", ") + key;
      log_tagged("立项已按文档更新: " + keys);
    }
    const Json meta = store_.get_meta(pid);
    Json setup = stage_head(note);
    setup["idea"] = get(meta, "idea", empty_text());
    setup["art_style"] = get(meta, "art_style", Json("realistic"));
    setup["video_orientation"] = get(meta, "video_orientation", Json("landscape"));
    store_.save_stage(pid, "setup", setup);
    store_.set_stage_status(pid, "setup", "confirmed");

    const Json& storyboard = map_or_empty(po, "storyboard");
    Json outline = stage_head(note);
    const Json& premise = get(storyboard, "premise");
    outline["premise"] = truthy(premise) ? premise
                                         : Json("（从提示词大纲文档导入，" + py::str(stats["shots"]) + "个分镜，总时长" +
                                                total + "秒）");
    outline["themes"] = get(storyboard, "themes", empty_list());
    outline["acts"] = get(storyboard, "acts", empty_list());
    outline["character_list"] = field_list(po, "characters", "name");
    outline["scene_list"] = field_list(po, "scenes", "scene_id");
    store_.save_stage(pid, "outline", outline);
    store_.set_stage_status(pid, "outline", "confirmed");

    Json script = stage_head(note);
    Json scenes = Json::array();
    const Json& po_scenes = get(po, "scenes");
    if (truthy(po_scenes))
      walk(po_scenes, [&](const Json& s) {
        if (!s.is_object()) throw AttributeError(std::string("'") + type_name(s) + "' object has no attribute 'get'");
        Json r = Json::object();
        r["scene_id"] = get(s, "scene_id", empty_text());
        r["location"] = get(s, "location", empty_text());
        r["time"] = get(s, "time", empty_text());
        r["characters"] = get(s, "characters", empty_list());
        r["estimated_sec"] = get(s, "duration_sec", Json(0));
        r["beats"] = script_beats(get(s, "beats", empty_list()));
        scenes.push_back(std::move(r));
      });
    script["scenes"] = std::move(scenes);
    store_.save_stage(pid, "script", script);
    store_.set_stage_status(pid, "script", "confirmed");
    log_tagged("V1.0.7 模式2：已自动确认 setup/outline/script 阶段");
  } catch (const std::exception& e) {
    log_tagged("★★★ 自动确认前置阶段失败 ★★★");
    log_tagged("异常类型: " + web::failure_kind(e));
    log_tagged(std::string("异常信息: ") + e.what());
    log_tagged("完整堆栈:\n" + web::trace_text(e, "upload_prompt_doc: automatic confirmation of setup/outline/script"));
    log_tagged("提示: 此失败不阻止文档上传，但会导致后续阶段校验报错'前置阶段未确认'");
    confirm_failure = e.what();
  }

  const std::string message =
      append ? "追加导入成功！合并后共 " + py::str(stats["characters"]) + "个人物，" + py::str(stats["scenes"]) +
                   "个场景，" + py::str(stats["shots"]) + "个分镜，总时长" + total +
                   "秒。" + later_note
             : "成功导入提示词大纲：" + py::str(stats["characters"]) + "个人物，" + py::str(stats["scenes"]) + "个场景，" +
                   py::str(stats["shots"]) + "个分镜，" + py::str(stats["video_prompts"]) + "个视频提示词，总时长" +
                   total + "秒";

  record_outline_upload(store_, pid, fp, doc.mode, po);

  Json body = Json::object();
  if (confirm_failure) {
    // The outline is stored; the stages it should have confirmed are not.
    body["ok"] = false;
    body["error"] = "提示词大纲已保存，但自动确认 setup/outline/script 阶段失败: " + *confirm_failure;
    body["asset"] = asset;
    body["stats"] = stats;
    return web::json_reply(body, 500);
  }
  body["ok"] = true;
  body["asset"] = asset;
  body["stats"] = stats;
  body["message"] = message;
  body["warnings"] = warnings;
  body["continuity_rules"] = rules;
  body["normalize_fixes"] = doc.normalize_fixes;
  body["tolerance_fixes"] = doc.tolerance_fixes;
  body["syntax_fixes"] = doc.syntax_fixes;
  return web::json_reply(body, 200);
}

}  // namespace orvane::stages
