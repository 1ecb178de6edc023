// A ZIP archive written to one file, its entries deflated side by side.
// Every entry is a raw deflate stream (zlib's default level) made on a worker thread while the
// calling thread writes the earlier ones; entries stand in the archive in the order they were
// added, each under its name (UTF-8 flag for names that are not ASCII), with the source
// file's modification time and permission bits; ZIP64 records only where a size, an offset
// or the entry count needs them. An entry's deflate output is held in memory up to a bound
// and goes on in an unlinked temporary file beside the archive beyond it; at most `window`
// entries are compressed ahead of the writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::production {

struct DeflateZipOptions {
  unsigned threads = 0;                   // 0: the machine's cores
  size_t memory_per_entry = 4u << 20;     // deflate output kept in memory before it spills
  size_t window = 0;                      // entries compressed ahead; 0: twice the threads
  std::filesystem::path spill_dir;        // empty: the archive's folder
};

class DeflateZip {
 public:
  // Creates (truncates) the archive file; OSError when it cannot.
  explicit DeflateZip(const std::filesystem::path& out, DeflateZipOptions options = {});
  // Stops the workers; an archive not closed is left as far as it was written.
  ~DeflateZip();
  DeflateZip(const DeflateZip&) = delete;
  DeflateZip& operator=(const DeflateZip&) = delete;

  // Queues the file as the next entry; its compression may start at once.
  void add(const std::filesystem::path& file, const std::string& name);
  // Entries added and entries written so far.
  size_t added() const;
  size_t written() const { return written_; }
  // Writes the next entry in order once it is compressed (OSError when its file could not be
  // read or the archive not written).
  void write_next();
  // Writes what is left, the central directory and the end records, and closes the file.
  void close();

  struct Entry;

 private:
  void worker();
  void start_worker();
  void put(const void* data, size_t n);
  void flush();
  void write_entry(Entry& e);
  void write_directory();

  DeflateZipOptions options_;
  std::filesystem::path out_path_;
  int fd_ = -1;
  std::string buffer_;
  uint64_t offset_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Entry>> entries_;
  size_t next_job_ = 0;
  size_t written_ = 0;
  std::atomic<bool> stopping_{false};
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace orvane::production
