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
  std::string text = read_file(*real);
  if (is_text_stage(stage)) {
    if (!utf8::valid(text)) throw UnicodeDecodeError("'utf-8' codec can't decode " + path_str(p));
    return universal_newlines(std::move(text));
  }
  return store_detail::parse_strict(universal_newlines(std::move(text)));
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
  atomic_write(p, text);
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
