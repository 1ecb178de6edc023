// The asset index files with their lock, backup and recovery; the indexes in memory and their writer.
#include "production/assets/asset_index_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>

#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/record_file.h"
#include "production/assets/asset_index_journal.h"
#include "production/assets/asset_library_detail.h"

namespace orvane::production {

using asset_detail::library_folder;
using asset_detail::require;

namespace {

// The prompt id a record names (extra.prompt_id), when it is a text.
const std::string* prompt_of(const Json& record) {
  if (!record.is_object()) return nullptr;
  auto extra = record.find("extra");
  if (extra == record.end() || !extra->is_object()) return nullptr;
  auto id = extra->find("prompt_id");
  return id != extra->end() && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

constexpr const char* kIndexName = "assets_index.json";
constexpr const char* kTag = "[asset_library] ";

Json empty_index() {
  Json idx = Json::object();
  idx["assets"] = Json::array();
  idx["pipeline_assets"] = Json::array();
  return idx;
}

void normalize(Json& idx) {
  if (!idx.contains("pipeline_assets")) idx["pipeline_assets"] = Json::array();
  if (!idx.contains("assets")) idx["assets"] = Json::array();
}

// An index file parses to an object whose lists, where present, are lists of records;
// anything else is damaged.
Json parse_index(std::string_view text) {
  Json v = parse_json(text);
  if (!v.is_object()) throw ValueError("根不是对象");
  for (const char* key : {"assets", "pipeline_assets"}) {
    if (!v.contains(key)) continue;
    const Json& list = v[key];
    if (!list.is_array()) throw ValueError(std::string(key) + " 不是列表");
    for (const Json& entry : list)
      if (!entry.is_object()) throw ValueError(std::string(key) + " 中有不是记录的条目");
  }
  return v;
}

// The index of a library folder, read only where it resolves inside that folder; anything at
// its name that is not a regular file counts as damaged.
RecordFile index_file(const fs::path& folder) { return RecordFile(folder / kIndexName, parse_index, folder); }

void make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_worded<OSError>("无法创建文件夹 " + path_str(dir.filename()) + "：" + os_reason(ec.value()));
}

}  // namespace

namespace {

// The write holds of this thread: store -> library folder -> depth.
thread_local std::map<const void*, std::map<std::string, int>> t_holds;

thread_local int t_unhurried = 0;

// Generations are unique in the process: no two indexes (nor two stores) share one.
std::atomic<uint64_t> g_generations{0};

bool held_here(const void* store, const std::string& folder) {
  auto it = t_holds.find(store);
  return it != t_holds.end() && it->second.count(folder) > 0;
}

constexpr double kNever = 1e300;

// A journal this long (or as long as its index file, when that is longer) is written into the file.
constexpr int64_t kFoldBytes = 4 << 20;
// The pauses between the tries of a failed write.
constexpr double kFirstRetry = 0.05;
constexpr double kLastRetry = 5.0;

std::string reason_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

double wall_now() { return io_clock().now(); }

timespec timespec_of(double seconds) {
  const double whole = std::floor(seconds);
  timespec t{};
  t.tv_sec = static_cast<time_t>(whole);
  t.tv_nsec = std::min(999'999'999L, static_cast<long>((seconds - whole) * 1e9));
  return t;
}

}  // namespace

// Every store of the process, for the fork handlers: a child gets the stores unlocked, with a
// writer of its own once it changes anything.
std::mutex g_stores_mu;
std::set<AssetIndexStore*>& all_stores() {
  static std::set<AssetIndexStore*> stores;
  return stores;
}

AssetIndexStore::AssetIndexStore(fs::path projects_dir, double window, double idle, double rest)
    : projects_dir_(std::move(projects_dir)),
      window_(window),
      idle_(idle),
      rest_(rest),
      work_cv_(std::make_unique<std::condition_variable>()),
      done_cv_(std::make_unique<std::condition_variable>()) {
  static std::once_flag handlers;
  std::call_once(handlers, [] { ::pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child); });
  std::lock_guard<std::mutex> g(g_stores_mu);
  all_stores().insert(this);
}

AssetIndexStore::~AssetIndexStore() {
  {
    std::lock_guard<std::mutex> g(g_stores_mu);
    all_stores().erase(this);
  }
  {
    std::lock_guard<std::mutex> lk(lock_);
    stopping_ = true;
    // What is pending is written by this process's writer.
    bool pending = false;
    for (auto& [folder, e] : entries_)
      pending = pending || (e.loaded && (e.version > e.durable || (e.changed_here && e.folded < e.durable)));
    if (pending) ensure_writer_locked();
  }
  work_cv_->notify_all();
  if (writer_ && writer_pid_ == ::getpid()) writer_->join();
  else (void)writer_.release();  // a parent's writer, not running here
}

void AssetIndexStore::ensure_writer_locked() {
  if (writer_ && writer_pid_ == ::getpid()) return;
  (void)writer_.release();  // a parent's writer: not running in this process
  writer_pid_ = ::getpid();
  writer_ = std::make_unique<std::thread>([this] { writer_loop(); });
}

void AssetIndexStore::before_fork() {
  g_stores_mu.lock();
  for (AssetIndexStore* s : all_stores()) s->lock_.lock();
}

void AssetIndexStore::after_fork_parent() {
  for (AssetIndexStore* s : all_stores()) s->lock_.unlock();
  g_stores_mu.unlock();
}

void AssetIndexStore::after_fork_child() {
  for (AssetIndexStore* s : all_stores()) {
    // The parent's waiters and writer are not here: fresh signals, and a write the parent's
    // writer had under way is the child's to make.
    (void)s->work_cv_.release();
    (void)s->done_cv_.release();
    s->work_cv_ = std::make_unique<std::condition_variable>();
    s->done_cv_ = std::make_unique<std::condition_variable>();
    for (auto& [folder, e] : s->entries_) {
      e.writing = false;
      e.waiters = 0;
      e.moving.clear();
    }
    s->lock_.unlock();
  }
  g_stores_mu.unlock();
}


double AssetIndexStore::now() {
  return io_clock().steady();
}

AssetIndexStore::Entry& AssetIndexStore::entry_locked(const std::string& pid) {
  const std::string folder = library_folder(pid);
  Entry& e = entries_[folder];
  e.pid = pid;
  // Changes not yet on disk are the truth; otherwise the file and its journal are, when they
  // changed under us.
  const bool pending = e.loaded && (e.version > e.durable || e.writing);
  if (pending) return e;
  const Paths& paths = paths_locked(pid);
  const fs::path& file = paths.file;
  if (e.loaded && file_stamp(paths.journal) == e.journal_stamp) {
    const Stamp now_stamp = file_stamp(file);
    if (now_stamp == e.stamp) {
      if (e.racy_text.empty()) return e;
      std::string text;
      try {
        text = read_file(file);
      } catch (const std::exception&) {
      }
      if (text == e.racy_text) {
        if (wall_now() - seconds_of(now_stamp.mtime) > kRacySeconds) e.racy_text.clear();
        return e;
      }
    }
  }
  reload_locked(e);
  return e;
}

void AssetIndexStore::reload_locked(Entry& e) {
  const Paths& paths = paths_locked(e.pid);
  const fs::path& file = paths.file;
  e.index = read_locked(e.pid);
  e.generation = ++g_generations;
  e.loaded = true;
  e.ids_valid = false;
  e.prompts_valid = false;
  e.dirty.clear();
  e.whole = false;
  e.stamp = file_stamp(file);
  e.file_bytes = static_cast<size_t>(e.stamp.size);
  e.racy_text.clear();
  if (e.stamp.exists && wall_now() - seconds_of(e.stamp.mtime) <= kRacySeconds) {
    try {
      e.racy_text = read_file(file);
    } catch (const std::exception&) {
    }
  }
  // The changes the journal holds over the file.
  const fs::path& journal = paths.journal;
  std::string text;
  try {
    text = read_file(journal);
  } catch (const FileNotFoundError&) {
  } catch (const std::exception& x) {
    log_line(std::string(kTag) + "⚠️ 资产索引日志无法读取: " + library_folder(e.pid) + ", 原因: " + x.what());
  }
  std::optional<index_journal::FileId> id;
  if (e.stamp.exists)
    id = index_journal::FileId{static_cast<uint64_t>(e.stamp.ino), static_cast<int64_t>(e.stamp.size),
                               static_cast<int64_t>(e.stamp.mtime.tv_sec) * 1000000000 + e.stamp.mtime.tv_nsec};
  const index_journal::Replay r = index_journal::replay(text, id, e.index);
  // A cut journal is cut back to its whole lines by this store's next write, not by a reader.
  e.cut_at = r.cut ? static_cast<int64_t>(r.valid) : -1;
  if (r.cut) log_line(std::string(kTag) + "⚠️ 资产索引日志末尾不完整（写入时中断），已略去: " + library_folder(e.pid));
  e.journal_bytes = static_cast<int64_t>(r.valid);
  e.journal_stamp = file_stamp(journal);
  e.durable = e.version;
  e.folded = e.version;
  if (r.valid > 0) {
    // the journal's changes are on disk, not yet in the file
    e.durable = ++e.version;
    e.rest_due = now() + rest_;
  }
}

std::optional<size_t> AssetIndexStore::position_locked(Entry& e, const std::string& asset_id, bool strict) {
  auto list_it = e.index.find("pipeline_assets");
  if (list_it == e.index.end()) return std::nullopt;
  Json& list = *list_it;
  if (!list.is_array()) {
    if (strict) throw TypeError("索引的 pipeline_assets 不是列表");
    return std::nullopt;
  }
  if (!e.ids_valid) {
    e.ids.clear();
    e.ids.reserve(list.size());
    e.first_bad = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& r = list[i];
      auto id = r.is_object() ? r.find("asset_id") : r.end();
      if (!r.is_object() || id == r.end()) {
        if (e.first_bad == list.size()) e.first_bad = i;
        continue;
      }
      if (id->is_string()) e.ids.emplace(id->get<std::string>(), i);
    }
    e.ids_valid = true;
  }
  auto it = e.ids.find(asset_id);
  const size_t pos = it == e.ids.end() ? list.size() : it->second;
  if (strict && e.first_bad < pos) require(list[e.first_bad], "asset_id");
  if (it == e.ids.end()) return std::nullopt;
  return pos;
}

void AssetIndexStore::changed_locked(std::unique_lock<std::mutex>& lk, Entry& e, const std::string& folder, bool wait) {
  const bool was_clean = e.version == e.durable && !e.writing;
  e.changed_here = true;
  ++e.version;
  e.generation = ++g_generations;
  const double t = now();
  // A hold's changes wait for its end (or another's write); a task report's for the idle pause.
  const bool held = held_here(this, folder);
  // While writes fail, a change joins the next try and its caller goes on.
  wait = wait && t_unhurried == 0 && !held && e.write_error.empty();
  ensure_writer_locked();
  // A change of records is one append: at once; a whole write gathers a short window.
  const double due = wait ? t + (e.whole ? window_ : 0.0) : held ? kNever : t + idle_;
  e.due = was_clean ? due : std::min(e.due, due);
  if (wait) {
    wait_durable_locked(lk, e, e.version, false, &folder);
    return;
  }
  work_cv_->notify_one();
}

void AssetIndexStore::wait_durable_locked(std::unique_lock<std::mutex>& lk, Entry& e, uint64_t version, bool folded,
                                          const std::string* lead) {
  ++e.waiters;
  const uint64_t failed_before = e.failed_writes;
  auto dropped = [&]() -> const Entry::Failure* {
    for (const Entry::Failure& f : e.failures)
      if (version >= f.from && version <= f.upto) return &f;
    return nullptr;
  };
  auto done = [&] {
    if (dropped() || e.given_up) return true;
    if (e.failed_writes > failed_before && e.failed_upto >= version) return true;  // kept for the next try
    return (folded ? e.folded : e.durable) >= version;
  };
  while (!done()) {
    // Woken by a write that did not reach this version: the next append is this thread's
    // when it can make it.
    if (lead && lead_append_locked(lk, e, *lead)) continue;
    if (lead) work_cv_->notify_one();
    done_cv_->wait(lk);
  }
  --e.waiters;
  if (const Entry::Failure* f = dropped()) std::rethrow_exception(f->error);
}

bool AssetIndexStore::whole_due(const Entry& e) {
  const int64_t fold_at = std::max<int64_t>(kFoldBytes, static_cast<int64_t>(e.file_bytes));
  return e.whole || e.fold_asked || e.journal_bytes >= fold_at;
}

bool AssetIndexStore::lead_append_locked(std::unique_lock<std::mutex>& lk, Entry& e, const std::string& folder) {
  if (!e.loaded || e.writing || e.given_up || stopping_ || e.version <= e.durable || e.retry_at > now()) return false;
  if (whole_due(e)) return false;
  write_locked(lk, e, folder, false);
  done_cv_->notify_all();
  // changes made meanwhile by callers that do not wait are the writer's
  if (e.version > e.durable) work_cv_->notify_one();
  return true;
}

void AssetIndexStore::writer_loop() {
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    Entry* next = nullptr;
    std::string folder;
    bool whole = false;
    double soonest = -1;
    const double t = now();
    for (auto& [f, e] : entries_) {
      if (!e.loaded || e.writing || e.given_up) continue;
      const bool changes = e.version > e.durable;
      if (!changes && e.folded >= e.durable) continue;
      // at the end, a journal only read here is left to the store that writes it
      if (stopping_ && !changes && !e.changed_here) continue;
      // the changes when they are due, else the journal once it has rested; a failed write waits its pause
      const double due = stopping_ ? t : std::max(changes ? e.due : e.rest_due, e.retry_at);
      if (due <= t) {
        next = &e;
        folder = f;
        whole = !changes || whole_due(e);
        break;
      }
      if (soonest < 0 || due < soonest) soonest = due;
    }
    if (!next) {
      if (stopping_) return;
      const double pause = soonest < 0 ? 1.0 : std::min(1.0, std::max(0.0, soonest - t));
      work_cv_->wait_for(lk, std::chrono::duration<double>(pause));
      continue;
    }
    write_locked(lk, *next, folder, whole);
    done_cv_->notify_all();
  }
}

void AssetIndexStore::write_locked(std::unique_lock<std::mutex>& lk, Entry& e, const std::string& folder, bool whole) {
  const std::string pid = e.pid;
  // A project that is gone stays gone: no write brings its folder back, its changes are dropped.
  bool there = false;
  if (folder_gone_locked(pid, &there)) {
    log_line(std::string(kTag) + "⚠️ assets_index.json写入失败: " + folder);
    e.failures.push_back({e.durable + 1, e.version, std::make_exception_ptr(FileNotFoundError("项目不存在: " + pid))});
    if (e.failures.size() > 8) e.failures.erase(e.failures.begin());
    e.loaded = false;
    return;
  }
  // copies: the lock is let go while the disk works
  const Paths paths = paths_locked(pid);
  const fs::path& file = paths.file;
  const fs::path& journal = paths.journal;
  // The journal alone written into the file: a change of the file by another hand is read first
  // (the journal replayed over it).
  if (whole && !e.whole && e.version == e.durable && !(file_stamp(file) == e.stamp)) {
    reload_locked(e);
    if (e.folded >= e.durable) return;
  }
  const uint64_t upto = e.version;
  const bool was_whole = e.whole;
  std::string text;
  try {
    if (whole) {
      text = record_text(e.index);
    } else {
      const Json& list = e.index["pipeline_assets"];
      for (const auto& [pos, id] : e.dirty)
        if (pos < list.size()) text += index_journal::record_line(id, list[pos]);
    }
  } catch (...) {
    write_failed_locked(e, folder, upto, std::current_exception());
    return;
  }
  std::map<size_t, std::string> taken;
  taken.swap(e.dirty);
  e.whole = false;
  e.writing = true;
  const int64_t journal_before = e.journal_bytes;
  int64_t journal_after = journal_before;
  const int64_t cut_at = e.cut_at;
  std::optional<index_journal::FileId> written;
  std::exception_ptr failure;
  lk.unlock();
  try {
    // a folder just seen is not made again (one gone meanwhile fails the write)
    if (!there) make_dir(paths.dir);
    // what a cut-off append left after the last whole line goes first
    if (cut_at >= 0) index_journal::cut(journal, cut_at);
    if (whole) {
      index_file(paths.dir).write_text(text, [&](int fd, const fs::path&) {
        // Its times set a second back: a change by another hand within the same clock tick
        // stamps the file with the present, so its stamp never equals ours.
        timespec times[2];
        times[0] = timespec_of(io_clock().now() - 1);
        times[1] = times[0];
        ::futimens(fd, times);
        written = index_journal::id_of_fd(fd);
        // the journal's entries are in the file that takes its place from here on
        if (journal_before > 0 && written) journal_after = index_journal::append(journal, index_journal::fold_line(*written));
      });
      if (journal_after > 0) {
        try {
          index_journal::cut(journal, 0);
          journal_after = 0;
        } catch (const std::exception&) {
        }
      }
    } else {
      journal_after = index_journal::append(journal, text);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  lk.lock();
  e.writing = false;
  e.journal_bytes = journal_after;
  const Stamp journal_stamp = file_stamp(journal);
  // a journal changed by another hand meanwhile is read again
  e.journal_stamp = journal_stamp.size == journal_after || (!journal_stamp.exists && journal_after == 0) ? journal_stamp : Stamp{};
  if (failure) {
    for (auto& [pos, id] : taken) e.dirty.insert_or_assign(pos, id);
    e.whole = e.whole || was_whole;
    write_failed_locked(e, folder, upto, failure);
    return;
  }
  seen_.insert(pid);
  if (e.cut_at == cut_at) e.cut_at = -1;
  if (!e.write_error.empty()) {
    log_line(std::string(kTag) + "✅ assets_index.json已写入，之前未能写入的更改已保存: " + folder);
    e.write_error.clear();
  }
  e.retry_pause = 0;
  e.retry_at = 0;
  e.durable = std::max(e.durable, upto);
  if (whole) {
    e.folded = std::max(e.folded, upto);
    e.fold_asked = false;
    e.file_bytes = text.size();
    e.stamp = file_stamp(file);
    const index_journal::FileId now_id{static_cast<uint64_t>(e.stamp.ino), static_cast<int64_t>(e.stamp.size),
                                       static_cast<int64_t>(e.stamp.mtime.tv_sec) * 1000000000 + e.stamp.mtime.tv_nsec};
    // a file changed by another hand since our rename is read again
    if (!written || !(now_id == *written)) e.stamp = Stamp{};
    e.racy_text.clear();
  } else {
    e.rest_due = now() + rest_;
  }
  if (e.version > e.durable) e.due = e.waiters > 0 ? now() : now() + idle_;
}

void AssetIndexStore::write_failed_locked(Entry& e, const std::string& folder, uint64_t upto,
                                          const std::exception_ptr& error) {
  ++e.failed_writes;
  e.failed_upto = std::max(e.failed_upto, upto);
  e.retry_pause = e.retry_pause <= 0 ? kFirstRetry : std::min(kLastRetry, e.retry_pause * 2);
  e.retry_at = now() + e.retry_pause;
  const std::string reason = reason_of(error);
  if (e.write_error.empty()) {
    e.write_error = reason;
    log_line(std::string(kTag) + "⚠️ assets_index.json写入失败，更改已保留在内存中，将自动重试: " + folder + ", 原因: " +
             reason);
  }
  if (stopping_) {
    e.given_up = true;
    log_line(std::string(kTag) + "⚠️ 程序结束前 assets_index.json 仍无法写入，最近的更改未能保存: " + folder + ", 原因: " +
             reason);
  }
}

fs::path AssetIndexStore::project_dir(const std::string& pid) const { return projects_dir_ / library_folder(pid); }

fs::path AssetIndexStore::index_path(const std::string& pid) const { return project_dir(pid) / kIndexName; }

const AssetIndexStore::Paths& AssetIndexStore::paths_locked(const std::string& pid) {
  auto it = paths_.find(pid);
  if (it == paths_.end()) {
    const fs::path dir = project_dir(pid);
    const fs::path file = dir / kIndexName;
    it = paths_.emplace(pid, Paths{dir, file, index_journal::path_for(file)}).first;
  }
  return it->second;
}

Json AssetIndexStore::read_locked(const std::string& pid) {
  const RecordFile file = index_file(paths_locked(pid).dir);
  RecordRead r = file.read();
  if (r.fault == RecordFault::none) {
    normalize(r.value);
    return std::move(r.value);
  }
  const std::string reason = r.fault == RecordFault::missing ? std::string("文件不存在") : r.reason;

  // Missing or damaged: the backup is read first (a failure to read it changes nothing), then
  // a damaged file is kept aside and the backup takes its place.
  const std::string folder = library_folder(pid);
  RecordFile::Recovery rec = file.recover([&](const RecordFile::Recovery& x) {
    const std::string aside = x.aside.empty() ? std::string() : "，已另存为 " + path_str(x.aside.filename());
    log_line(std::string(kTag) + "⚠️ assets_index.json损坏" + aside + "，从.bak恢复: " + folder + ", 原因: " + reason);
  });
  if (rec.restored) {
    notes_[folder] = rec.aside.empty()
                         ? std::string("资产索引 assets_index.json 缺失，已从备份 assets_index.json.bak 恢复")
                         : "资产索引 assets_index.json 已损坏，已从备份恢复；损坏的文件已另存为项目文件夹中的 " +
                               path_str(rec.aside.filename());
    normalize(rec.value);
    return std::move(rec.value);
  }
  if (r.fault == RecordFault::missing) return empty_index();
  const fs::path aside = keep_damaged_aside(file.path());
  log_line(std::string(kTag) + "⚠️ assets_index.json损坏且无可用备份，已另存为 " +
           path_str(aside.filename()) + "，使用空索引: " + folder + ", 原因: " + reason);
  notes_[folder] = "资产索引 assets_index.json 已损坏且没有可用的备份，资产列表已清空；损坏的文件已另存为项目文件夹中的 " +
                   path_str(aside.filename());
  return empty_index();
}

std::optional<std::string> AssetIndexStore::recovery_note(const std::string& pid) {
  const std::string folder = library_folder(pid);
  std::lock_guard<std::mutex> lk(lock_);
  std::optional<std::string> out;
  if (auto it = notes_.find(folder); it != notes_.end()) out = it->second;
  if (auto it = entries_.find(folder); it != entries_.end() && !it->second.write_error.empty()) {
    const std::string failing =
        "资产索引暂时无法写入磁盘（" + it->second.write_error + "），最近的更改保留在内存中，程序会自动重试";
    out = out ? *out + "；" + failing : failing;
  }
  return out;
}

bool AssetIndexStore::folder_gone_locked(const std::string& pid, bool* there_out) {
  if (there_out) *there_out = false;
  if (pid.empty()) return false;
  std::error_code ec;
  const bool there = fs::is_directory(paths_locked(pid).dir, ec);
  if (there_out) *there_out = there;
  if (there) seen_.insert(pid);
  return !there && seen_.count(pid) > 0;
}

Json AssetIndexStore::load(const std::string& pid) {
  library_folder(pid);
  std::lock_guard<std::mutex> lk(lock_);
  folder_gone_locked(pid);
  return entry_locked(pid).index;
}

void AssetIndexStore::read(const std::string& pid, const std::function<void(const Json&)>& fn) {
  library_folder(pid);
  std::lock_guard<std::mutex> lk(lock_);
  folder_gone_locked(pid);
  fn(entry_locked(pid).index);
}

std::optional<Json> AssetIndexStore::find_record(const std::string& pid, const std::string& asset_id, bool strict) {
  library_folder(pid);
  std::lock_guard<std::mutex> lk(lock_);
  folder_gone_locked(pid);
  Entry& e = entry_locked(pid);
  const std::optional<size_t> pos = position_locked(e, asset_id, strict);
  if (!pos) return std::nullopt;
  return e.index["pipeline_assets"][*pos];
}

AssetIndexStore::Entry& AssetIndexStore::settled_entry_locked(std::unique_lock<std::mutex>& lk,
                                                              const std::string& pid, const std::string& asset_id) {
  for (;;) {
    Entry& e = entry_locked(pid);
    if (asset_id.empty() ? e.moving.empty() : !e.moving.count(asset_id)) return e;
    done_cv_->wait(lk);
  }
}

void AssetIndexStore::save(const std::string& pid, const Json& index) {
  const std::string folder = library_folder(pid);
  std::unique_lock<std::mutex> lk(lock_);
  if (folder_gone_locked(pid)) throw FileNotFoundError("项目不存在: " + pid);
  make_dir(paths_locked(pid).dir);
  // A damaged file is not made the backup: reading it keeps it aside first.
  Entry& e = settled_entry_locked(lk, pid, "");
  e.index = index;
  normalize(e.index);
  e.ids_valid = false;
  e.prompts_valid = false;
  e.dirty.clear();
  e.whole = true;
  changed_locked(lk, e, folder, true);
}

void AssetIndexStore::update(const std::string& pid, const std::function<bool(Json&)>& fn) {
  const std::string folder = library_folder(pid);
  std::unique_lock<std::mutex> lk(lock_);
  // A project that is gone stays gone: no change brings its folder back.
  if (folder_gone_locked(pid)) throw FileNotFoundError("项目不存在: " + pid);
  Entry& e = settled_entry_locked(lk, pid, "");
  Json index = e.index;
  if (!fn(index)) return;
  e.index = std::move(index);
  e.ids_valid = false;
  e.prompts_valid = false;
  e.dirty.clear();
  e.whole = true;
  changed_locked(lk, e, folder, true);
}

bool AssetIndexStore::update_record(const std::string& pid, const std::string& asset_id,
                                    const std::function<bool(Json&)>& fn, bool strict, bool wait) {
  const std::string folder = library_folder(pid);
  std::unique_lock<std::mutex> lk(lock_);
  if (folder_gone_locked(pid)) throw FileNotFoundError("项目不存在: " + pid);
  return edit_record_locked(lk, settled_entry_locked(lk, pid, asset_id), folder, asset_id, fn, strict, wait, true);
}

bool AssetIndexStore::update_record_around(const std::string& pid, const std::string& asset_id,
                                           const std::function<bool(Json&)>& fn, const std::function<bool()>& move,
                                           bool strict, bool wait) {
  const std::string folder = library_folder(pid);
  std::unique_lock<std::mutex> lk(lock_);
  if (folder_gone_locked(pid)) throw FileNotFoundError("项目不存在: " + pid);
  {
    Entry& e = settled_entry_locked(lk, pid, asset_id);
    if (!edit_record_locked(lk, e, folder, asset_id, fn, strict, wait, false)) return false;
    e.moving.insert(asset_id);
  }
  bool moved = false;
  std::exception_ptr failed;
  lk.unlock();
  try {
    moved = move();
  } catch (...) {
    failed = std::current_exception();
  }
  lk.lock();
  // The entry stays in the map while the store lives; its index may have been read again.
  entries_[folder].moving.erase(asset_id);
  done_cv_->notify_all();
  if (failed) std::rethrow_exception(failed);
  if (!moved) return false;
  if (folder_gone_locked(pid)) throw FileNotFoundError("项目不存在: " + pid);
  return edit_record_locked(lk, entry_locked(pid), folder, asset_id, fn, strict, wait, true);
}

bool AssetIndexStore::edit_record_locked(std::unique_lock<std::mutex>& lk, Entry& e, const std::string& folder,
                                         const std::string& asset_id, const std::function<bool(Json&)>& fn,
                                         bool strict, bool wait, bool keep) {
  const std::optional<size_t> pos = position_locked(e, asset_id, strict);
  if (!pos) return false;
  Json record = e.index["pipeline_assets"][*pos];
  if (!fn(record)) return false;
  if (!keep) return true;
  Json& slot = e.index["pipeline_assets"][*pos];
  if (e.prompts_valid) {
    const std::string* before = prompt_of(slot);
    const std::string* after = prompt_of(record);
    if (!before || !after || *before != *after) {
      if (before) {
        std::vector<size_t>& at = e.prompts[*before];
        at.erase(std::remove(at.begin(), at.end(), *pos), at.end());
        if (at.empty()) e.prompts.erase(*before);
      }
      if (after) e.prompts[*after].push_back(*pos);
    }
  }
  slot = std::move(record);
  const Json& id = jget(slot, "asset_id");
  if (!id.is_string() || id.get_ref<const std::string&>() != asset_id) e.ids_valid = false;
  if (!e.whole) e.dirty.try_emplace(*pos, asset_id);
  changed_locked(lk, e, folder, wait);
  return true;
}

void AssetIndexStore::index_prompts_locked(Entry& e) {
  if (e.prompts_valid) return;
  e.prompts.clear();
  const Json& list = jget(e.index, "pipeline_assets");
  if (list.is_array())
    for (size_t i = 0; i < list.size(); ++i)
      if (const std::string* prompt = prompt_of(list[i])) e.prompts[*prompt].push_back(i);
  e.prompts_valid = true;
}

std::optional<std::string> AssetIndexStore::prompt_owner(const std::string& pid, const std::string& prompt_id,
                                                         const std::string& except_asset) {
  library_folder(pid);
  std::lock_guard<std::mutex> lk(lock_);
  folder_gone_locked(pid);
  Entry& e = entry_locked(pid);
  index_prompts_locked(e);
  auto it = e.prompts.find(prompt_id);
  if (it == e.prompts.end()) return std::nullopt;
  const Json& list = e.index["pipeline_assets"];
  std::optional<size_t> first;
  for (const size_t pos : it->second) {
    const Json& id = jget(list[pos], "asset_id");
    if (id.is_string() && id.get_ref<const std::string&>() == except_asset) continue;
    if (!first || pos < *first) first = pos;
  }
  if (!first) return std::nullopt;
  return jstr(list[*first], "asset_id");
}

uint64_t AssetIndexStore::generation(const std::string& pid) {
  library_folder(pid);
  std::lock_guard<std::mutex> lk(lock_);
  folder_gone_locked(pid);
  return entry_locked(pid).generation;
}

void AssetIndexStore::flush() {
  std::unique_lock<std::mutex> lk(lock_);
  const double t = now();
  std::vector<std::pair<Entry*, uint64_t>> pending;
  for (auto& [folder, e] : entries_)
    if (e.loaded && !e.given_up && (e.version > e.durable || e.writing)) {
      e.due = t;
      e.retry_at = 0;
      pending.emplace_back(&e, e.version);
    }
  if (!pending.empty()) ensure_writer_locked();
  work_cv_->notify_one();
  for (auto& [e, version] : pending) wait_durable_locked(lk, *e, version);
}

void AssetIndexStore::fold() {
  std::unique_lock<std::mutex> lk(lock_);
  const double t = now();
  std::vector<std::pair<Entry*, uint64_t>> pending;
  for (auto& [folder, e] : entries_)
    if (e.loaded && !e.given_up && (e.version > e.durable || e.folded < e.durable || e.writing)) {
      e.due = t;
      e.rest_due = t;
      e.retry_at = 0;
      e.fold_asked = true;
      pending.emplace_back(&e, e.version);
    }
  if (!pending.empty()) ensure_writer_locked();
  work_cv_->notify_one();
  for (auto& [e, version] : pending) wait_durable_locked(lk, *e, version, true);
}

AssetIndexStore::WriteHold::WriteHold(AssetIndexStore& store, const std::string& pid)
    : store_(store), folder_(library_folder(pid)) {
  ++t_holds[&store_][folder_];
}

AssetIndexStore::WriteHold::~WriteHold() {
  try {
    commit();
  } catch (const std::exception& e) {
    log_line(std::string(kTag) + "⚠️ 资产索引写入失败: " + e.what());
  }
}

AssetIndexStore::Unhurried::Unhurried() { ++t_unhurried; }

AssetIndexStore::Unhurried::~Unhurried() { --t_unhurried; }

bool AssetIndexStore::WriteHold::commit() {
  if (done_) return failure_.empty();
  done_ = true;
  auto& mine = t_holds[&store_];
  if (--mine[folder_] == 0) mine.erase(folder_);
  if (mine.empty()) t_holds.erase(&store_);
  if (held_here(&store_, folder_)) return true;  // an outer hold writes
  std::unique_lock<std::mutex> lk(store_.lock_);
  auto it = store_.entries_.find(folder_);
  if (it == store_.entries_.end()) return true;
  Entry& e = it->second;
  if (!e.loaded || (e.version <= e.durable && !e.writing)) return true;
  // while writes fail, the next try is made now and its outcome awaited
  e.due = now();
  e.retry_at = 0;
  store_.ensure_writer_locked();
  store_.work_cv_->notify_one();
  const uint64_t version = e.version;
  store_.wait_durable_locked(lk, e, version);
  if (e.durable >= version) return true;
  failure_ = e.write_error.empty() ? std::string("写入未完成") : e.write_error;
  return false;
}

}  // namespace orvane::production
