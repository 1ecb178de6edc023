// Stage files and the stage status machine.
#include <algorithm>

#include "base/errors.h"
#include "base/fs.h"
#include "base/record_file.h"
#include "core/project_store.h"
#include "core/project_store_detail.h"
#include "core/stage_table.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "base/log.h"

namespace orvane {

namespace {

// Line breaks read back as "\n", whatever was written (CR LF, CR or LF).
std::string universal_newlines(std::string text) {
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string as_text(const Json& v, const std::string& def) {
  if (v.is_null()) return def;
  if (v.is_string()) return v.get<std::string>();
  return py::str(v);
}

Json parse_stage_record(std::string_view text) { return store_detail::parse_strict(universal_newlines(std::string(text))); }

// A stage's record file with its backup, read only where it resolves inside the project folder.
RecordFile stage_record_file(const fs::path& folder, const fs::path& file) {
  return RecordFile(file, parse_stage_record, folder);
}

const std::string& plain_stage(const std::string& stage) {
  if (!is_valid_stage_name(stage)) throw ValueError("无效的阶段名: " + py::repr_str(stage));
  return stage;
}

}  // namespace

fs::path stage_file_path(const fs::path& project_folder, const std::string& stage) {
  return project_folder / stage_file_name(plain_stage(stage));
}

fs::path draft_file_path(const fs::path& project_folder, const std::string& stage) {
  return project_folder / ("." + plain_stage(stage) + "_draft.json");
}

fs::path review_file_path(const fs::path& project_folder, const std::string& stage) {
  return project_folder / ("." + plain_stage(stage) + "_review.json");
}

fs::path ProjectStore::stage_path(const std::string& pid, const std::string& stage) const {
  return stage_file_path(project_dir(pid), stage);
}

fs::path ProjectStore::draft_path(const std::string& pid, const std::string& stage) const {
  return draft_file_path(project_dir(pid), stage);
}

fs::path ProjectStore::review_path(const std::string& pid, const std::string& stage) const {
  return review_file_path(project_dir(pid), stage);
}

Json ProjectStore::load_stage(const std::string& pid, const std::string& stage) const {
  fs::path p = stage_path(pid, stage);
  // a file whose resolved path leaves the project folder counts as missing
  const auto real = confine(project_dir(pid), p);
  std::error_code ec;
  if (!real || !fs::is_regular_file(*real, ec)) return nullptr;
  if (is_text_stage(stage)) {
    std::string text = read_file(*real);
    if (!utf8::valid(text)) throw UnicodeDecodeError("'utf-8' codec can't decode " + path_str(p.filename()));
    return universal_newlines(std::move(text));
  }
  const RecordFile file = stage_record_file(project_dir(pid), p);
  RecordRead r = file.read();
  if (r.fault == RecordFault::none) return std::move(r.value);
  if (r.fault == RecordFault::missing) return nullptr;
  return recover_stage(pid, stage, file, r.reason);
}

Json ProjectStore::recover_stage(const std::string& pid, const std::string& stage, const RecordFile& file,
                                 const std::string& reason) const {
  // A stage file that does not parse is kept aside; a whole backup takes its place.
  std::lock_guard<std::recursive_mutex> lk(meta_lock_);
  const std::string name = path_str(file.path().filename());
  const std::string label = stage_label(stage);
  RecordFile::Recovery rec = file.recover();
  std::string note;
  Json out = nullptr;
  if (rec.restored) {
    note = label + "的文件 " + name + " 已损坏，已从备份恢复；损坏的文件已另存为项目文件夹中的 " +
           path_str(rec.aside.filename());
    out = std::move(rec.value);
  } else {
    std::error_code ec;
    const auto aside = keep_damaged_aside(file.path(), ec);
    note = label + "的文件 " + name + " 已损坏且没有可用的备份，该阶段需重新生成" +
           (aside ? "；损坏的文件已另存为项目文件夹中的 " + path_str(aside->filename())
                  : std::string("；损坏的文件未能另存，仍在原处"));
  }
  log_line("[project_store] WARNING: " + name + " 损坏: " + pid + ", 原因: " + reason);
  const std::string prior = notes_.count(pid) ? notes_[pid] + "；" : std::string();
  notes_[pid] = prior + note;
  return out;
}

void ProjectStore::save_stage(const std::string& pid, const std::string& stage,
                              const Json& data) {
  fs::path p = stage_path(pid, stage);
  std::string text;
  if (is_text_stage(stage)) {
    if (!data.is_string())
      throw TypeError(std::string("write() argument must be str, not ") + data.type_name());
    text = data.get<std::string>();
  } else {
    text = record_text(data);
  }
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) throw_worded<OSError>("无法创建项目文件夹 " + pid + "：" + os_reason(ec.value()));
  if (is_text_stage(stage)) {
    atomic_write(p, text);
    return;
  }
  // the record as it was becomes the backup that a damaged file is restored from
  stage_record_file(project_dir(pid), p).write(data);
}

std::string ProjectStore::stage_status(const std::string& pid, const std::string& stage) {
  Json meta = get_meta(pid);
  return as_text(jget(jget(meta, "stage_status"), stage), "pending");
}

void ProjectStore::set_stage_status(const std::string& pid, const std::string& stage,
                                    const std::string& status) {
  update_meta(pid, [&](Json& meta) {
    Json& ss = store_detail::child_map(meta, "stage_status");
    ss[stage] = status;
    auto it = std::find(STAGE_ORDER.begin(), STAGE_ORDER.end(), stage);
    if (status == "confirmed" && it != STAGE_ORDER.end()) {
      size_t next = static_cast<size_t>(it - STAGE_ORDER.begin()) + 1;
      // A retired stage is confirmed together with the stage before it.
      while (next < STAGE_ORDER.size() && is_retired_stage(STAGE_ORDER[next])) {
        ss[STAGE_ORDER[next]] = "confirmed";
        ++next;
      }
      // The project goes on at the first later stage not confirmed yet.
      while (next < STAGE_ORDER.size() && jget(ss, STAGE_ORDER[next]) == "confirmed") ++next;
      meta["current_stage"] = next < STAGE_ORDER.size() ? STAGE_ORDER[next] : "done";
    } else if (stage == "setup" && status == "confirmed") {
      // A confirmed outline stays: the setup is confirmed again after an edit.
      size_t next = 0;
      while (next < STAGE_ORDER.size() && jget(ss, STAGE_ORDER[next]) == "confirmed") ++next;
      // Set before current_stage is added: adding a key may move the map ss lives in.
      if (next == 0) ss["outline"] = "pending";
      meta["current_stage"] = next < STAGE_ORDER.size() ? STAGE_ORDER[next] : "done";
    }
  });
}

std::vector<std::string> ProjectStore::confirmed_stages(const std::string& pid) {
  Json meta = get_meta(pid);
  const Json& ss = jget(meta, "stage_status");
  std::vector<std::string> out;
  auto check = [&](const std::string& s) {
    const Json& v = jget(ss, s);
    if (v.is_string() && v.get<std::string>() == "confirmed") out.push_back(s);
  };
  check("setup");
  for (const auto& s : STAGE_ORDER) check(s);
  return out;
}

std::string ProjectStore::next_stage(const std::string& pid) {
  Json meta = get_meta(pid);
  return as_text(jget(meta, "current_stage"), "outline");
}

}  // namespace orvane
