#include "engine/workflow_registry.h"

#include <algorithm>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/record_file.h"
#include "base/utf8.h"
#include "engine/workflow_store.h"

namespace orvane::engine {

namespace {

// A static, because record_member hands out references to it.
const Json& empty_record() {
  static const Json e = Json::object();
  return e;
}

// A member that is a record, else an empty one (reads never fail on a wrong shape).
const Json& record_member(const Json& obj, const char* key) {
  const Json& v = jget(obj, key);
  return v.is_object() ? v : empty_record();
}

// The member to write into, created as {} at the end when absent; a member of another
// kind is refused so that nothing the user wrote is replaced.
Json& writable_member(Json& obj, const std::string& key, const std::string& where) {
  if (!obj.contains(key)) obj[key] = Json::object();
  Json& v = obj[key];
  if (!v.is_object()) throw TypeError("工作流注册表 " + where + " 不是对象");
  return v;
}

// The merge is shallow: a nested object in fields replaces the old one whole, and keys that fields
// does not name stay.
void merge_fields(Json& target, const Json& fields) {
  for (const auto& [k, v] : fields.items()) target[k] = v;
}

// Names the binding's workflow as text: "" for none, the text itself, else its str().
std::string workflow_name(const Json& entry) {
  const Json& w = jget(entry, "workflow");
  if (w.is_null()) return "";
  return w.is_string() ? w.get<std::string>() : py::str(w);
}

bool names_no_file(const Json& entry) { return names_no_workflow_file(jget(entry, "workflow")); }

// The built-in templates the program has, by their "<" names: none.
const std::vector<std::string> kBuiltinTemplates = {};

// The file's text parses to a record.
bool parses_to_record(const std::filesystem::path& p) {
  // Any standard exception while reading counts as "no", so a file that cannot be read is treated
  // like one that does not parse.
  try {
    return read_json_file(p).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool is_builtin_template(const std::string& name) {
  // The list above is empty, so this is false for each name at present; a name added there is
  // accepted by the checks that call this.
  return std::find(kBuiltinTemplates.begin(), kBuiltinTemplates.end(), name) != kBuiltinTemplates.end();
}

bool names_no_workflow_file(const Json& workflow) {
  if (workflow.is_null()) return true;
  // A number or an object does not count as "no file", so validate() reports such a binding as
  // missing instead of passing it.
  if (!workflow.is_string()) return false;
  const std::string& s = workflow.get_ref<const std::string&>();
  return s.empty() || is_builtin_template(s);
}

namespace {

// A write failure's reason without the path of this machine it may carry.
std::string web_free_reason(const std::exception& e) {
  // The text of a filesystem_error usually contains the paths involved, so only the reason for its
  // error code is taken.
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return os_reason(fe->code().value());
  return e.what();
}

}  // namespace

// The shipped registry's text, compiled in by the build.
std::string_view shipped_registry_text();

WorkflowRegistry::WorkflowRegistry(std::filesystem::path path, const WorkflowStore& store,
                                   std::filesystem::path comfyui_root, Krea2NameFn krea2_name,
                                   bool shipped_when_missing)
    : path_(std::move(path)),
      store_(store),
      comfyui_root_(std::move(comfyui_root)),
      krea2_name_(std::move(krea2_name)),
      shipped_when_missing_(shipped_when_missing) {}

// The last resort when the compiled-in text is unusable, and the plain answer for a missing file
// when the shipped record is not wanted. It has all three members, so readers find empty tables.
Json WorkflowRegistry::default_record() {
  Json d = Json::object();
  d["hardware"] = Json::object();
  d["hardware"]["vram_gb"] = 12;
  d["hardware"]["gpu"] = "RTX 5070";
  d["tasks"] = Json::object();
  d["overrides"] = Json::object();
  return d;
}

Json WorkflowRegistry::shipped_record() {
  // Text that does not parse and text whose root is not an object both end at default_record().
  try {
    Json d = parse_json(shipped_registry_text());
    if (d.is_object()) return d;
  } catch (const std::exception&) {
  }
  return default_record();
}

Json WorkflowRegistry::read_file() const {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present.
  // It then fails the regular-file test and is handled as damaged, not as missing.
  const auto st = std::filesystem::symlink_status(path_, ec);
  if (!std::filesystem::exists(st)) throw FileNotFoundError("工作流注册表不存在");
  if (!std::filesystem::is_regular_file(path_, ec)) throw ValueError("工作流注册表的位置上不是文件");
  Json d = read_json_file(path_);
  if (!d.is_object()) throw ValueError("工作流注册表格式错误: 根节点不是对象");
  // the task table is what every generation reads: one of another kind is a damaged registry
  if (d.contains("tasks") && !d["tasks"].is_object()) throw ValueError("工作流注册表格式错误: tasks 不是记录");
  return d;
}

// The kind of exception from read_file picks the path: FileNotFoundError means missing, ValueError
// means damaged, and others go on to the caller. current is the record read earlier, or null at
// the first load.
Json WorkflowRegistry::read_or_recover(const Json* current) {
  try {
    return read_file();
  } catch (const FileNotFoundError&) {
    // In this mode a missing file gives the default record even when an earlier one is in memory,
    // with no file written and no note left.
    if (!shipped_when_missing_) return default_record();
    // Missing: the shipped record takes its place, and the user is told.
    Json stand_in = current ? *current : shipped_record();
    const std::string name = path_str(path_.filename());
    std::string unwritten;
    try {
      atomic_write(path_, dump_stored(stand_in));
    } catch (const std::exception& e) {
      unwritten = "；新的注册表未能写入：" + std::string(web_free_reason(e));
    }
    note_ = "工作流注册表 " + name + " 不存在，" +
            (current ? std::string("已沿用上次读入的注册表") : std::string("已改用程序自带的注册表")) + unwritten;
    log_line("[workflow_registry] ⚠️ " + *note_);
    return stand_in;
  } catch (const ValueError& e) {
    // Damaged: kept aside, and what was read last (else the shipped record) serves instead.
    Json stand_in = current ? *current : shipped_record();
    keep_damaged(e.what(), stand_in, current == nullptr);
    return stand_in;
  }
}

void WorkflowRegistry::keep_damaged(const std::string& reason, const Json& stand_in, bool shipped) {
  const std::string name = path_str(path_.filename());
  const std::string used = shipped ? "已改用程序自带的注册表" : "已沿用上次读入的注册表";
  std::error_code ec;
  // The damaged file must be moved away before the new one is written. If that fails, the function
  // returns without writing, because atomic_write would replace the only copy of the user's text.
  const auto aside = keep_damaged_aside(path_, ec);
  if (!aside) {
    note_ = "工作流注册表 " + name + " 已损坏，" + used + "；损坏的文件未能另存（" + os_reason(ec.value()) + "），仍在原处";
    log_line("[workflow_registry] ⚠️ " + *note_ + ", 原因: " + reason);
    return;
  }
  std::string unwritten;
  try {
    atomic_write(path_, dump_stored(stand_in));
  } catch (const std::exception& e) {
    unwritten = "；新的注册表未能写入：" + std::string(e.what());
  }
  note_ = "工作流注册表 " + name + " 已损坏，" + used + "；损坏的文件已另存为同一文件夹中的 " +
          path_str(aside->filename()) + unwritten;
  log_line("[workflow_registry] ⚠️ " + *note_ + " (" + path_str(*aside) + "), 原因: " + reason);
}

// Call with mu_ held, and use the returned reference only while it is held. If the first read
// throws, data_ stays empty and the next call tries again.
Json& WorkflowRegistry::loaded() {
  if (!data_) data_ = read_or_recover(nullptr);
  return *data_;
}

std::optional<std::string> WorkflowRegistry::recovery_note() {
  // This does not load the registry, so the note is empty until some other call has read the file
  // and had to recover.
  std::lock_guard<std::mutex> lock(mu_);
  return note_;
}

Json WorkflowRegistry::data() {
  std::lock_guard<std::mutex> lock(mu_);
  return loaded();
}

void WorkflowRegistry::reload() {
  std::lock_guard<std::mutex> lock(mu_);
  // Passing the present record lets a damaged file fall back to what was last read. data_ is
  // assigned only after the read has succeeded, so an exception leaves the old record in use.
  // Edits made to the file by hand come in through here.
  Json fresh = read_or_recover(data_ ? &*data_ : nullptr);
  data_ = std::move(fresh);
}

// Needs mu_ held and data_ filled, since it dereferences data_ without a check.
void WorkflowRegistry::write_locked() {
  std::error_code ec;
  // A file that does not parse is the user's to mend: it is kept aside, never overwritten.
  if (std::filesystem::is_regular_file(path_, ec) && !parses_to_record(path_)) {
    const auto aside = keep_damaged_aside(path_, ec);
    // Throwing here leaves the unparsable file where it is, with nothing written over it.
    if (!aside) throw OSError("无法保留损坏的工作流注册表 " + path_str(path_) + ": " + ec.message());
    log_line("[workflow_registry] ⚠ 注册表文件无法解析，已另存为: " + path_str(*aside));
  }
  atomic_write(path_, dump_stored(*data_));
}

void WorkflowRegistry::save() {
  std::lock_guard<std::mutex> lock(mu_);
  // Fills data_ for write_locked when nothing has been read yet.
  loaded();
  write_locked();
}

Json WorkflowRegistry::get_task(const std::string& task_type) {
  Json result;
  {
    // The lock ends with this block, before krea2_name_ runs; a callback that came back to the
    // registry would otherwise lock mu_ twice.
    std::lock_guard<std::mutex> lock(mu_);
    const Json& d = loaded();
    const Json& binding = jget(record_member(d, "tasks"), task_type);
    result = binding.is_object() ? binding : Json::object();
    const Json& over = jget(record_member(d, "overrides"), task_type);
    // A binding {workflow: a, engine: e} with the override {workflow: b} gives {workflow: b,
    // engine: e}. An override without a binding is returned alone, and with neither the result is
    // {}.
    if (over.is_object()) merge_fields(result, over);
  }
  const Json& w = jget(result, "workflow");
  // Tested after the merge, so a default name that came from an override is replaced as well.
  if (w.is_string() && w.get_ref<const std::string&>() == KREA2_WORKFLOW_DEFAULT && krea2_name_) {
    try {
      result["workflow"] = krea2_name_();
    } catch (const std::exception&) {
      // the bound name stays
    }
  }
  return result;
}

Json WorkflowRegistry::get_hardware() {
  std::lock_guard<std::mutex> lock(mu_);
  return record_member(loaded(), "hardware");
}

std::vector<std::string> WorkflowRegistry::list_tasks() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : record_member(loaded(), "tasks").items()) out.push_back(k);
  return out;
}

std::optional<std::filesystem::path> WorkflowRegistry::get_workflow_path(const std::string& task_type) {
  const Json entry = get_task(task_type);
  if (names_no_file(entry) || !jget(entry, "workflow").is_string()) return std::nullopt;
  const std::string base = strip_wf_ext(workflow_name(entry));
  // The name is about to be joined to the search folders, so one that is not a plain file name
  // ends here with no path.
  if (!is_plain_name(base + ".json")) return std::nullopt;
  // The candidates are tried in the order given, and the first regular file wins.
  for (const auto& candidate : candidate_paths(base, store_.search_dirs())) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

Json WorkflowRegistry::validate() {
  Json out = Json::object();
  // list_tasks and get_task each take the lock themselves, so it must not be held around this
  // loop. A task without a workflow counts as "ok".
  for (const auto& task_type : list_tasks()) {
    const Json entry = get_task(task_type);
    if (names_no_file(entry)) {
      out[task_type] = "ok";
      continue;
    }
    const std::string name = workflow_name(entry);
    const bool found = jget(entry, "workflow").is_string() && store_.workflow_file_exists(name);
    out[task_type] = found ? std::string("ok") : "缺失: " + name;
  }
  return out;
}

bool WorkflowRegistry::names_usable_workflow(const std::string& name) const {
  // An empty name is usable because it means that no workflow is bound.
  if (name.empty() || is_builtin_template(name)) return true;
  // a "<" name that is no template of ours names no file either
  if (utf8::starts_with(name, "<")) return false;
  return store_.workflow_file_exists(name);
}

bool WorkflowRegistry::has_task(const std::string& task_type) {
  std::lock_guard<std::mutex> lock(mu_);
  // Looks at the bindings only: a task that has just an override gives false here although
  // get_task returns its fields.
  return record_member(loaded(), "tasks").contains(task_type);
}

void WorkflowRegistry::merge_into(const char* member, const std::string* task_type, const Json& fields) {
  if (!fields.is_object()) throw TypeError("工作流注册表更新内容必须是对象");
  std::lock_guard<std::mutex> lock(mu_);
  Json& d = loaded();
  Json& group = writable_member(d, member, member);
  // With a task type the fields go into that task's record, for example tasks.x; without one they
  // go into the group itself, as for hardware. Both levels are checked before any field is merged,
  // so a member of the wrong kind stops the update.
  Json& target = task_type ? writable_member(group, *task_type, std::string(member) + "." + *task_type) : group;
  merge_fields(target, fields);
  write_locked();
}

void WorkflowRegistry::update_task(const std::string& task_type, const Json& fields) {
  merge_into("tasks", &task_type, fields);
}

void WorkflowRegistry::set_override(const std::string& task_type, const Json& fields) {
  merge_into("overrides", &task_type, fields);
}

void WorkflowRegistry::update_hardware(const Json& fields) { merge_into("hardware", nullptr, fields); }

void WorkflowRegistry::clear_override(const std::string& task_type) {
  std::lock_guard<std::mutex> lock(mu_);
  Json& d = loaded();
  auto over = d.find("overrides");
  if (over != d.end() && over->is_object()) over->erase(task_type);
  // The file is written even when there was no override to remove.
  write_locked();
}

std::vector<std::string> WorkflowRegistry::list_workflows() const {
  std::vector<std::string> out;
  const std::filesystem::path dir = store_.workflow_dir();
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return out;
  // The error code form ends the loop instead of throwing, so a folder that fails midway gives the
  // names read so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_str(it->path().filename());
    if (utf8::ends_with(name, ".json") && !utf8::starts_with(name, ".")) out.push_back(name);
  }
  // Directory order is unspecified, so sorting gives a stable list.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> WorkflowRegistry::list_models(const std::string& subdir) const {
  std::vector<std::string> out;
  // Checked before the join, so a value that is not a plain name gives an empty list and no folder
  // is looked up for it.
  if (!is_plain_name(subdir)) return out;
  const std::filesystem::path models = comfyui_root_.get() / "models";
  const std::filesystem::path folder = models / path_from(subdir);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return out;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_str(it->path().filename());
    // A separate error code, because the loop stops when ec is set; one entry that cannot be
    // examined is skipped and the rest are still listed.
    std::error_code fe;
    if (!utf8::starts_with(name, ".") && std::filesystem::is_regular_file(it->path(), fe)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvane::engine
