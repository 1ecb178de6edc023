#include "production/pipeline/kept_media.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/url.h"
#include "core/stage_table.h"
#include "production/assets/asset_model.h"

namespace orvane::production {

namespace fs = std::filesystem;

namespace {

bool is_done(const Json& a) { return jstr(a, "state") == STATE_GENERATED || jstr(a, "state") == STATE_CONFIRMED; }

// Whether `p` lies inside `dir`, links followed.
bool inside(const fs::path& dir, const fs::path& p) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto di = d.begin(), fi = f.begin();
  for (; di != d.end(); ++di, ++fi)
    if (fi == f.end() || *di != *fi) return false;
  return true;
}

// The assets of every kind the stage makes.
Json stage_assets(AssetLibrary& library, const std::string& pid, const std::string& stage) {
  Json out = Json::array();
  const StageInfo* row = find_stage(stage);
  if (!row || !row->generation) return out;
  for (auto k : row->kinds)
    for (auto& a : library.list_assets_by_kind(pid, std::string(k))) out.push_back(std::move(a));
  return out;
}

constexpr const char* kKeptPrefix = ".kept_";

// Whether two files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size = fs::file_size(a, ec);
  if (ec || fs::file_size(b, ec) != size || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

}  // namespace

KeptMedia::KeptMedia(AssetLibrary& library, ProjectStore& store, std::string pid, std::string stage)
    : library_(library), store_(store), pid_(std::move(pid)), stage_(std::move(stage)) {}

fs::path KeptMedia::dir() const { return library_.project_assets_dir(pid_) / "pipeline" / (kKeptPrefix + stage_); }

fs::path KeptMedia::manifest() const { return dir() / "manifest.json"; }

void KeptMedia::drop_dir() const {
  // Moved aside first: the manifest and the copies go at once, never one before the other.
  std::error_code ec;
  const fs::path gone = write_temporary_path(dir());
  fs::rename(dir(), gone, ec);
  fs::remove_all(ec ? dir() : gone, ec);
}

bool KeptMedia::waiting() const {
  std::error_code ec;
  return fs::is_regular_file(manifest(), ec);
}

Json KeptMedia::shown() const {
  Json out = Json::array();
  if (!waiting()) return out;
  Json kept;
  try {
    kept = read_json_file(manifest());
  } catch (const std::exception&) {
    return out;
  }
  std::set<std::string> standing;  // sheets whose new image is not home
  auto entry = [](const Json& item) {
    Json rec = item["record"];
    const std::string copy = jstr(item, "copy");
    rec["media_url"] = copy.empty() ? Json() : Json("/api/asset_file?path=" + url_quote(copy, "/"));
    return rec;
  };
  for (const Json& item : jget(kept, "items")) {
    const Json& rec = item["record"];
    if (truthy(jget(jget(rec, "extra"), "is_view_crop"))) continue;
    const std::optional<Json> now = library_.get_asset(pid_, jstr(rec, "asset_id"));
    if (!now || is_done(*now)) continue;
    standing.insert(jstr(rec, "asset_id"));
    out.push_back(entry(item));
  }
  for (const Json& item : jget(kept, "items")) {
    const Json& extra = jget(item["record"], "extra");
    if (truthy(jget(extra, "is_view_crop")) && standing.count(jstr(extra, "parent_asset_id"))) out.push_back(entry(item));
  }
  return out;
}

std::vector<std::string> KeptMedia::left_over(const AssetLibrary& library, const std::string& pid) {
  std::vector<std::string> out;
  const fs::path root = library.project_assets_dir(pid) / "pipeline";
  std::error_code ec;
  for (const std::string& stage : STAGE_ORDER) {
    const StageInfo* row = find_stage(stage);
    if (!row || !row->generation) continue;
    if (fs::is_regular_file(root / (kKeptPrefix + stage) / "manifest.json", ec)) out.push_back(stage);
  }
  return out;
}

void KeptMedia::forget(const std::string& asset_id) {
  if (!waiting()) return;
  Json kept;
  try {
    kept = read_json_file(manifest());
  } catch (const std::exception&) {
    return;
  }
  Json left = Json::array();
  std::error_code ec;
  for (const Json& item : jget(kept, "items")) {
    const Json& rec = item["record"];
    const bool mine = jstr(rec, "asset_id") == asset_id ||
                      (truthy(jget(jget(rec, "extra"), "is_view_crop")) &&
                       jstr(jget(rec, "extra"), "parent_asset_id") == asset_id);
    if (!mine) {
      left.push_back(item);
      continue;
    }
    if (!jstr(item, "copy").empty()) fs::remove(path_from(jstr(item, "copy")), ec);
  }
  if (left.size() == jget(kept, "items").size()) return;
  if (left.empty()) {
    drop_dir();
    return;
  }
  kept["items"] = left;
  atomic_write(manifest(), dump_stored(kept));
}

// Copies the finished assets of the stage's kinds aside; false when nothing is kept.
bool KeptMedia::keep(const std::string& status_before) {
  const fs::path root = library_.project_assets_dir(pid_);
  // What an earlier regeneration kept stays as it was kept: the new assets join it.
  Json items = Json::array();
  std::string status = status_before;
  std::set<std::string> already;
  std::error_code ec;
  if (waiting()) {
    const Json before = read_json_file(manifest());
    if (jget(before, "status").is_string()) status = jstr(before, "status");
    for (const Json& item : jget(before, "items")) {
      already.insert(jstr(item["record"], "asset_id"));
      items.push_back(item);
    }
  }
  fs::create_directories(dir(), ec);
  if (ec) throw OSError("无法保留原有资产: " + ec.message());
  std::set<std::string> sheets;
  const Json live = stage_assets(library_, pid_, stage_);
  for (const Json& a : live)
    if (is_done(a) && !truthy(jget(jget(a, "extra"), "is_view_crop")) && !already.count(jstr(a, "asset_id")))
      sheets.insert(jstr(a, "asset_id"));
  for (const Json& a : live) {
    const Json& extra = jget(a, "extra");
    const bool crop = truthy(jget(extra, "is_view_crop"));
    if (already.count(jstr(a, "asset_id"))) continue;
    if (crop ? !sheets.count(jstr(extra, "parent_asset_id")) : !is_done(a)) continue;
    Json item = Json::object();
    item["record"] = a;
    const std::string media = jstr(a, "media_path");
    if (!media.empty() && fs::is_regular_file(path_from(media), ec) && inside(root, path_from(media))) {
      const fs::path copy = dir() / (jstr(a, "asset_id") + "_" + path_from(media).filename().string());
      fs::copy_file(path_from(media), copy, fs::copy_options::overwrite_existing, ec);
      if (ec) throw OSError("无法保留原有资产: " + ec.message());
      item["copy"] = path_str(copy);
    }
    items.push_back(std::move(item));
  }
  if (items.empty()) {
    drop_dir();
    return false;
  }
  atomic_write(manifest(), dump_stored(Json{{"status", status}, {"items", items}}));
  log_line("[regen_all] " + pid_ + "/" + stage_ + ": 已保留 " + std::to_string(items.size()) + " 个原有资产，新资产生成前不替换");
  return true;
}

// Puts back every kept asset whose new media has not arrived; the number put back. An old
// record goes back only over its own bytes: its kept copy is copied back first. A new image
// that arrived stays the asset's, its old one kept until the user's word.
int64_t KeptMedia::restore() {
  std::error_code ec;
  if (!fs::is_regular_file(manifest(), ec)) return 0;
  Json kept;
  try {
    kept = read_json_file(manifest());
  } catch (const std::exception& e) {
    log_line("[regen_all] " + pid_ + "/" + stage_ + ": 保留清单无法读取: " + e.what());
    return 0;
  }
  const fs::path root = library_.project_assets_dir(pid_);
  int64_t back = 0;
  bool all_back = true;
  std::set<std::string> restored_sheets, settled;  // put back; no longer kept (back, or replaced by the user's word)
  // The kept copy's bytes at the record's path; false when they cannot be put there.
  auto copy_back = [&](const Json& item) {
    const std::string media = jstr(item["record"], "media_path");
    const std::string copy = jstr(item, "copy");
    if (media.empty() || copy.empty()) return true;
    if (!inside(root, path_from(media))) return false;
    if (same_bytes(path_from(copy), path_from(media))) return true;
    fs::create_directories(path_from(media).parent_path(), ec);
    const fs::path temp = write_temporary_path(path_from(media));
    fs::copy_file(path_from(copy), temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temp, path_from(media), ec);
    if (ec) {
      log_line("[regen_all] " + pid_ + "/" + stage_ + ": 无法放回原有文件 " + media + ": " + ec.message());
      fs::remove(temp, ec);
      return false;
    }
    return true;
  };
  for (const Json& item : jget(kept, "items")) {
    const Json& rec = item["record"];
    if (truthy(jget(jget(rec, "extra"), "is_view_crop"))) continue;
    const std::string id = jstr(rec, "asset_id");
    const std::optional<Json> now = library_.get_asset(pid_, id);
    if (!now) {
      all_back = false;
      continue;
    }
    const std::string media = jstr(*now, "media_path");
    // Back already (an earlier pass put it back): its state and its bytes are the kept ones. A
    // new image lies where the old one lay, so the path alone tells nothing.
    const std::string copy = jstr(item, "copy");
    const bool own_bytes = copy.empty() || same_bytes(path_from(copy), path_from(media));
    if (is_done(*now) && media == jstr(rec, "media_path") && jget(*now, "state") == jget(rec, "state") && own_bytes) {
      restored_sheets.insert(id);
      settled.insert(id);
      continue;
    }
    const bool arrived = is_done(*now) && !media.empty() && fs::is_regular_file(path_from(media), ec);
    // (a prompt recorded by a run that ended with the program is followed first)
    const std::string state = jstr(*now, "state");
    const std::string tid = jstr(*now, "task_id");
    const bool coming = (state == STATE_QUEUED || state == STATE_GENERATING) &&
                        (library_.is_task_alive(tid) ||
                         (!tid.empty() && jstr(jget(*now, "extra"), "prompt_task") == tid &&
                          !jstr(jget(*now, "extra"), "prompt_id").empty()));
    if (arrived || coming) {
      all_back = false;
      // The user confirmed the new one: the old one is no longer kept.
      if (arrived && state == STATE_CONFIRMED) settled.insert(id);
      continue;
    }
    if (!copy_back(item)) {
      all_back = false;
      continue;
    }
    library_.set_asset_state(pid_, id, jstr(rec, "state"),
                               Json{{"media_path", jget(rec, "media_path")},
                                    {"media_url", jget(rec, "media_url")},
                                    {"media_type", jget(rec, "media_type")},
                                    {"seed", jget(rec, "seed")},
                                    {"extra", jget(rec, "extra")},
                                    {"error", nullptr},
                                    {"task_id", nullptr}});
    restored_sheets.insert(id);
    settled.insert(id);
    ++back;
  }
  // The view crops of a sheet put back come back with it.
  Json crops = Json::array();
  Json left = Json::array();
  for (const Json& item : jget(kept, "items")) {
    const Json& rec = item["record"];
    const std::string id = jstr(rec, "asset_id");
    if (!truthy(jget(jget(rec, "extra"), "is_view_crop"))) {
      if (!settled.count(id)) left.push_back(item);
      continue;
    }
    const std::string sheet = jstr(jget(rec, "extra"), "parent_asset_id");
    if (!restored_sheets.count(sheet)) {
      if (!settled.count(sheet)) left.push_back(item);
      continue;
    }
    if (library_.get_asset(pid_, id)) continue;
    if (copy_back(item)) crops.push_back(rec);
  }
  if (!crops.empty()) library_.register_pipeline_assets(pid_, crops);
  if (!restored_sheets.empty() && all_back && jstr(kept, "status") == "confirmed")
    store_.set_stage_status(pid_, stage_, "confirmed");
  // What stays kept: the assets whose new media is on its way or waits for the user's word.
  if (left.empty()) {
    drop_dir();
  } else if (left.size() != jget(kept, "items").size()) {
    for (const Json& item : jget(kept, "items"))
      if (std::find(left.begin(), left.end(), item) == left.end() && !jstr(item, "copy").empty())
        fs::remove(path_from(jstr(item, "copy")), ec);
    kept["items"] = left;
    atomic_write(manifest(), dump_stored(kept));
  }
  if (back > 0)
    log_line("[regen_all] " + pid_ + "/" + stage_ + ": 新资产未生成，已恢复 " + std::to_string(back) + " 个原有资产" +
             (crops.empty() ? "" : "及 " + std::to_string(crops.size()) + " 个视角裁剪图"));
  return back;
}

}  // namespace orvane::production
