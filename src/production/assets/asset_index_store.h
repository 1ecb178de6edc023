// The asset index files: per project (and one global library) PROJECTS_DIR/<pid>/assets_index.json
// with the lists "assets" and "pipeline_assets". An empty pid is the global library (folder
// "global").
//
// Each index is held in memory once read: it is read from its file again only when the file
// (or its journal) changed under it (its inode, size or times differ, or, for a file read
// moments after it was written, its text). Every read is served from memory and every change
// made there under the store's one lock; one writer thread writes them. A change of records
// is made durable as the records it changed, appended to the index's journal and synced
// (asset_index_journal.h); a change of the whole index, and the journal's content once it has
// rested a moment or grown large, is written whole into the file (with its backup
// assets_index.json.bak), the journal then emptied. A change returns once it is on disk,
// except where the caller says it need not wait (a write hold, a task report): those join
// the next write. A file changed by another hand is read again with the journal replayed over
// it: the hand's edit stands but for the records the journal changed since the last fold; a
// fold reads such a file first, then writes it whole.
//
// A write that fails keeps its changes in memory and is tried again with a growing pause until
// it succeeds; its waiters go on, the failure is logged once and told by recovery_note. A
// project whose folder is gone drops its changes (FileNotFoundError to their waiters).
//
// An index that is missing, not a regular file, damaged or a link leaving its folder is
// replaced by the backup when that reads; otherwise a damaged one is kept aside and the index
// reads empty. What was done is kept as a note for the page.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/file_stamp.h"
#include "base/json.h"

namespace orvane::production {

class AssetIndexStore {
 public:
  // window: how long (seconds) the writer gathers changes before it writes the ones a caller
  // waits for; idle: how long a change no one waits for may stay in memory only.
  // rest: how long a journal stays unchanged before it is written into its index file.
  explicit AssetIndexStore(std::filesystem::path projects_dir, double window = 0.003, double idle = 0.1,
                           double rest = 1.0);
  // Writes what is pending and folds the journals of the indexes it changed, then stops the writer.
  ~AssetIndexStore();
  AssetIndexStore(const AssetIndexStore&) = delete;
  AssetIndexStore& operator=(const AssetIndexStore&) = delete;

  const std::filesystem::path& projects_dir() const { return projects_dir_; }
  // A pid that is not a plain folder name raises ValueError.
  std::filesystem::path project_dir(const std::string& pid) const;  // not created
  std::filesystem::path index_path(const std::string& pid) const;

  // A fresh copy; {"assets": [], "pipeline_assets": []} when there is no file.
  Json load(const std::string& pid);
  void save(const std::string& pid, const Json& index);
  // Read, change, write under the lock. `fn` works on a copy and returns whether to save; it
  // must not call back into the store (the lock is not re-entrant). An exception saves
  // nothing. A project whose folder this store has seen and that is gone now raises
  // FileNotFoundError (save too): its folder is never made again.
  void update(const std::string& pid, const std::function<bool(Json&)>& fn);
  // What the recovery did to the library's index in this run (Chinese, names the damaged
  // copy), when it did anything; while its writes fail, that they do.
  std::optional<std::string> recovery_note(const std::string& pid);

  // --- the index in memory ---
  // `fn` sees the index in memory under the lock (no copy); it must not call the store.
  void read(const std::string& pid, const std::function<void(const Json& index)>& fn);
  // A copy of the first record of "pipeline_assets" with that asset_id. Strict: a record
  // before it (or, for none, any) that is not a mapping or has no asset_id raises as a scan
  // of the list would (TypeError, KeyError); otherwise such records are passed over.
  std::optional<Json> find_record(const std::string& pid, const std::string& asset_id, bool strict = true);
  // That record changed under the lock: `fn` works on a copy of it and returns whether to keep
  // the change; false when there is no such record or `fn` kept nothing. With `wait` it
  // returns once the change is on disk. Strict as find_record.
  bool update_record(const std::string& pid, const std::string& asset_id, const std::function<bool(Json&)>& fn,
                     bool strict = true, bool wait = true);
  // As update_record, with `move` run between a first look and the change while the lock is
  // let go (a file put in place, say): `fn` first decides on a copy of the record whether to go
  // on; then `move` runs, and meanwhile every other change of that record, and of the whole
  // index, waits; then `fn` makes the change on the record as it then stands. `move` returning
  // false or throwing keeps the record as it is. `fn` and `move` must not call the store.
  bool update_record_around(const std::string& pid, const std::string& asset_id,
                            const std::function<bool(Json&)>& fn, const std::function<bool()>& move,
                            bool strict = true, bool wait = true);
  // The asset_id of the first record of "pipeline_assets" but `except_asset` whose
  // extra.prompt_id is `prompt_id`: one lookup, the ids kept with the records.
  std::optional<std::string> prompt_owner(const std::string& pid, const std::string& prompt_id,
                                          const std::string& except_asset);
  // A number, unique in the process, that differs whenever the project's index may have
  // changed (a change, or a read of its file again).
  uint64_t generation(const std::string& pid);
  // Until every change made so far is on disk (the writer is asked at once) or its write has
  // failed (the change kept for the next try).
  void flush();
  // As flush, and until the journals are written into their index files.
  void fold();

  // While it lives, the changes this thread makes to the project's index wait for no write;
  // commit() (and the end of the hold) writes them at once and waits. Holds nest.
  class WriteHold {
   public:
    WriteHold(AssetIndexStore& store, const std::string& pid);
    ~WriteHold();
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;
    // Until the changes are on disk or a write of them has failed (while writes fail, one more
    // try is made at once); whether they are on disk (an outer hold's write counts as theirs).
    // failure() tells why they are not; they stay for the store's next try.
    bool commit();
    const std::string& failure() const { return failure_; }

   private:
    AssetIndexStore& store_;
    std::string folder_;
    bool done_ = false;
    std::string failure_;
  };

  // While it lives, the changes this thread makes to any index wait for no write: they join
  // the writer's next one (a task report's, whose loss a restart's alignment makes good).
  class Unhurried {
   public:
    Unhurried();
    ~Unhurried();
    Unhurried(const Unhurried&) = delete;
    Unhurried& operator=(const Unhurried&) = delete;
  };

 private:
  using Stamp = FileStamp;
  struct Entry {
    std::string pid;
    bool loaded = false;
    Json index;
    Stamp stamp;
    // The file was read moments after it was written: its text, to tell a change its stamp
    // may not show (empty once the stamp can be trusted).
    std::string racy_text;
    uint64_t generation = 0;  // changes made and reads of the file
    uint64_t version = 0;   // changes made (a journal replayed on reading counts as one)
    uint64_t durable = 0;   // changes on disk, in the file or its journal
    uint64_t folded = 0;    // changes in the file itself
    // Positions in "pipeline_assets" changed since the last write -> the asset_id the record
    // has on disk; a change of the whole index waits (its write is a whole one).
    std::map<size_t, std::string> dirty;
    bool whole = false;
    Stamp journal_stamp;
    int64_t journal_bytes = 0;
    int64_t cut_at = -1;  // a journal read cut short: where this store's next write cuts it first
    size_t file_bytes = 0;    // the index file's size when last read or written
    double rest_due = 0;      // when the journal is folded (steady seconds)
    bool fold_asked = false;  // by fold(): the next write is a whole one
    bool changed_here = false;  // this store changed the index (its end folds only such journals)
    // Failed writes: how many, the last one's changes, the pause before the next try, and
    // while they fail, why (told once).
    uint64_t failed_writes = 0, failed_upto = 0;
    double retry_at = 0, retry_pause = 0;
    std::string write_error;
    bool given_up = false;  // the store ends and this index cannot be written
    // Changes dropped because the project is gone: from, upto (versions), and the error their
    // waiters get.
    struct Failure {
      uint64_t from, upto;
      std::exception_ptr error;
    };
    std::vector<Failure> failures;
    bool writing = false;
    int waiters = 0;
    // Records whose change waits on a move (update_record_around): their other changes, and
    // those of the whole index, wait for it.
    std::set<std::string> moving;
    double due = 0;  // when the writer takes the pending changes (steady seconds)
    // asset_id -> position in "pipeline_assets" (the first of each id); the first record that
    // is no mapping or has no asset_id.
    bool ids_valid = false;
    std::unordered_map<std::string, size_t> ids;
    size_t first_bad = 0;
    // extra.prompt_id -> the positions of the records naming it; made when first asked, kept
    // by the changes of single records, made again after a change of the whole index.
    bool prompts_valid = false;
    std::unordered_map<std::string, std::vector<size_t>> prompts;
  };

  // A project's folder, index file and journal, joined once.
  struct Paths {
    std::filesystem::path dir, file, journal;
  };
  const Paths& paths_locked(const std::string& pid);
  // The entry of the project with its index current (read or read again).
  Entry& entry_locked(const std::string& pid);
  // The file (recovered where it must be) with its journal replayed over it.
  void reload_locked(Entry& e);
  Json read_locked(const std::string& pid);
  // The project's folder was seen here and is gone now (a deleted project); marks it seen when
  // there, and tells `there` whether it is.
  bool folder_gone_locked(const std::string& pid, bool* there = nullptr);
  // The entry with no move of `asset_id` under way (of none at all, for an empty id), its
  // index current.
  Entry& settled_entry_locked(std::unique_lock<std::mutex>& lk, const std::string& pid, const std::string& asset_id);
  // `fn` run on a copy of the record; with `keep` its change is then made (the prompt index
  // kept). Whether `fn` kept it (false too when there is no such record).
  bool edit_record_locked(std::unique_lock<std::mutex>& lk, Entry& e, const std::string& folder,
                          const std::string& asset_id, const std::function<bool(Json&)>& fn, bool strict, bool wait,
                          bool keep);
  // Position of the record in the list, or none; throws as find_record.
  std::optional<size_t> position_locked(Entry& e, const std::string& asset_id, bool strict);
  // The prompts of the records, made anew where they must be.
  void index_prompts_locked(Entry& e);
  // A change made: the writer is told; with `wait` (and no hold of this thread) until on disk.
  void changed_locked(std::unique_lock<std::mutex>& lk, Entry& e, const std::string& folder, bool wait);
  // Until the version is on disk (folded too, with `folded`) or a write of it fails. With
  // `lead` (the entry's folder) the waiter appends the changes itself while no write is under way.
  void wait_durable_locked(std::unique_lock<std::mutex>& lk, Entry& e, uint64_t version, bool folded = false,
                           const std::string* lead = nullptr);
  // Whether the entry's next write is of the whole index: a change of it, a fold asked, or a
  // journal grown to the file's size (4 MiB at least).
  static bool whole_due(const Entry& e);
  // The entry's pending changes appended here when no write is under way and no whole write is
  // due (that is the writer's); whether it wrote.
  bool lead_append_locked(std::unique_lock<std::mutex>& lk, Entry& e, const std::string& folder);
  void writer_loop();
  // One write of the entry, the lock held on entry and exit (let go while the disk works).
  void write_locked(std::unique_lock<std::mutex>& lk, Entry& e, const std::string& folder, bool whole);
  void write_failed_locked(Entry& e, const std::string& folder, uint64_t upto, const std::exception_ptr& error);
  // The writer of this process runs (a forked child starts its own).
  void ensure_writer_locked();
  static void before_fork();
  static void after_fork_parent();
  static void after_fork_child();
  static double now();

  std::filesystem::path projects_dir_;
  const double window_, idle_, rest_;
  std::mutex lock_;
  // The writer's wake and the end of writes; made anew in a forked child.
  std::unique_ptr<std::condition_variable> work_cv_, done_cv_;
  std::map<std::string, Entry> entries_;       // library folder -> entry; under lock_
  std::map<std::string, std::string> notes_;  // library folder -> recovery note; under lock_
  std::set<std::string> seen_;                 // pids whose folder was there; under lock_
  std::unordered_map<std::string, Paths> paths_;  // pid -> its paths; under lock_
  bool stopping_ = false;
  std::unique_ptr<std::thread> writer_;
  pid_t writer_pid_ = 0;
};

}  // namespace orvane::production
