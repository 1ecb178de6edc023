// Media files of pipeline assets: downloads of engine outputs and media replaced by hand.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/client_timeouts.h"
#include "base/errors.h"
#include "base/url.h"
#include "base/fs.h"
#include "base/image.h"
#include "base/log.h"
#include "base/media_check.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_library_detail.h"

namespace orvane::production {

using namespace asset_detail;

namespace {

constexpr size_t kPiece = 8192;

std::string seconds_text(double s) {
  if (s == std::floor(s) && std::fabs(s) < 1e15) return std::to_string(static_cast<long long>(s));
  return py::float_repr(s);
}

std::string status_text(int status, const std::string& reason, const std::string& url) {
  const char* kind = status >= 500 ? "Server Error" : status >= 400 ? "Client Error" : "Unexpected Status";
  return std::to_string(status) + " " + kind + ": " + reason + " for url: " + url;
}

}  // namespace

bool AssetLibrary::project_exists(const std::string& pid) const {
  if (pid.empty()) return true;
  std::error_code ec;
  return fs::is_directory(index_.project_dir(pid), ec);
}

namespace {

// Ends a download that runs out of its whole time, falls under the floor rate over a window,
// or is cancelled: it closes the client's socket, which ends the read that waits on it.
class DownloadWatch {
 public:
  // `gone`, asked about once a second, ends the download too (its project was deleted).
  DownloadWatch(httplib::Client& cli, const DownloadLimits& limits, std::function<bool()> gone)
      : cli_(cli), limits_(limits), gone_(std::move(gone)), start_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this] { run(); });
  }
  ~DownloadWatch() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void add(size_t n) { bytes_ += n; }
  // Why the watch ended the download; "" when it did not.
  std::string why() const {
    std::lock_guard<std::mutex> l(mu_);
    return why_;
  }

 private:
  void run() {
    using namespace std::chrono;
    const auto window = duration<double>(limits_.rate_window);
    auto window_start = start_;
    uint64_t window_bytes = 0;
    int ticks = 0;
    std::unique_lock<std::mutex> l(mu_);
    while (!done_) {
      cv_.wait_for(l, milliseconds(200));
      if (done_) return;
      if (++ticks % 5 == 0 && gone_ && gone_()) {
        why_ = "项目已删除";
        break;
      }
      const auto now = steady_clock::now();
      const double took = duration<double>(now - start_).count();
      if (took > limits_.deadline) {
        why_ = "下载超过总时限 " + std::to_string(static_cast<long long>(limits_.deadline)) + " 秒";
        break;
      }
      const uint64_t seen = bytes_.load();
      // The first window waits for the answer to begin as long as one read may.
      const bool started = seen > 0;
      if (now - window_start < window || (!started && took < limits_.timeout)) continue;
      const double span = duration<double>(now - window_start).count();
      const double rate = static_cast<double>(seen - window_bytes) / span;
      if (rate < limits_.floor_rate) {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f", rate);
        why_ = std::string("下载过慢（") + text + " 字节/秒，低于下限 " +
               std::to_string(static_cast<long long>(limits_.floor_rate)) + " 字节/秒）";
        break;
      }
      window_start = now;
      window_bytes = seen;
    }
    l.unlock();
    cli_.stop();
  }

  httplib::Client& cli_;
  const DownloadLimits& limits_;
  std::function<bool()> gone_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<uint64_t> bytes_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string why_;
  std::thread thread_;
};

}  // namespace

SavedMedia AssetLibrary::save_media_from_url(const std::string& pid, const std::string& asset_id,
                                             const std::string& file_url, const std::string& media_type,
                                             const std::string& kind, CancelFlag* cancel) {
  const std::string ext = media_type == "video" ? ".mp4" : ".png";
  check_plain(asset_id, "资产ID");
  if (!kind.empty()) check_plain(kind, "资产类型");
  const fs::path root = project_assets_dir(pid);
  const fs::path dir = root / "pipeline" / (kind.empty() ? std::string("pipeline") : kind);
  if (!engine_) throw ImportError("引擎未接入资产库");

  // Only the engine's own address; no redirect is followed.
  const std::optional<UrlParts> engine = parse_plain_http_url(engine_->base_url());
  const std::optional<UrlParts> url = parse_plain_http_url(file_url);
  if (!engine || !url || url->scheme != engine->scheme || url->host != engine->host || url->port != engine->port)
    return {std::nullopt, "拒绝下载: 不是引擎地址上的 http(s) 地址: " + file_url};
  if (!project_exists(pid)) return {std::nullopt, "项目已删除，未保存"};
  if (cancel && cancel->cancelled()) return {std::nullopt, "下载已取消"};

  // Folders made here are taken away again when nothing is kept in them.
  std::vector<fs::path> made;
  for (fs::path d : {root, root / "pipeline", dir}) {
    std::error_code ec;
    if (fs::is_directory(d, ec)) continue;
    fs::create_directory(d, ec);
    if (ec) throw_worded<OSError>("无法创建文件夹 " + path_str(d.filename()) + "：" + os_reason(ec.value()));
    made.push_back(d);
  }
  auto take_back_folders = [&] {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);  // only an empty one goes
    }
  };
  std::error_code ec;
  const fs::path dest = dir / (asset_id + ext);

  httplib::Client cli(url->origin());
  set_client_timeouts(cli, limits_.timeout);
  cli.set_follow_location(false);
  cli.set_keep_alive(false);

  // The body goes to a temporary file beside the target, which it replaces when complete.
  const fs::path part = write_temporary_path(dest);
  FILE* out = nullptr;
  char piece[kPiece];
  size_t fill = 0;
  uint64_t total = 0;
  std::optional<uint64_t> announced;
  int bad_status = 0;
  std::string bad_reason, write_error;
  bool too_big = false;
  auto flush_piece = [&]() {
    if (fill == 0) return true;
    if (std::fwrite(piece, 1, fill, out) != fill) {
      write_error = std::strerror(errno);
      return false;
    }
    fill = 0;
    return true;
  };
  std::string watch_reason;
  bool cancelled = false;
  httplib::Result res{nullptr, httplib::Error::Canceled};
  {
    DownloadWatch watch(cli, limits_, [this, &pid] { return !project_exists(pid); });
    CancelHook hook(cancel, [&cli] { cli.stop(); });
    res = cli.Get(
        url->target, httplib::Headers{},
        [&](const httplib::Response& r) {
          if (r.status < 200 || r.status >= 300) {
            bad_status = r.status;
            bad_reason = r.reason;
            return false;
          }
          if (r.has_header("Content-Length")) {
            try {
              announced = std::stoull(r.get_header_value("Content-Length"));
            } catch (const std::exception&) {
            }
            if (announced && *announced > limits_.max_bytes) {
              too_big = true;
              return false;
            }
          }
          out = std::fopen(part.c_str(), "wb");
          if (!out) {
            write_error = std::strerror(errno);
            return false;
          }
          return true;
        },
        [&](const char* data, size_t n) {
          total += n;
          watch.add(n);
          if (total > limits_.max_bytes) {
            too_big = true;
            return false;
          }
          while (n > 0) {
            const size_t k = std::min(n, kPiece - fill);
            std::memcpy(piece + fill, data, k);
            fill += k;
            data += k;
            n -= k;
            if (fill == kPiece && !flush_piece()) return false;
          }
          return true;
        });
    watch_reason = watch.why();
    cancelled = cancel && cancel->cancelled();
  }

  std::optional<std::string> failure;
  if (cancelled) {
    failure = "下载已取消";
  } else if (watch_reason == "项目已删除") {
    failure = "项目已删除，未保存";
  } else if (!watch_reason.empty()) {
    failure = watch_reason + ": " + file_url;
  } else if (!res) {
    if (bad_status)
      failure = status_text(bad_status, bad_reason, file_url);
    else if (too_big)
      failure = "响应超过下载上限 " + std::to_string(limits_.max_bytes) + " 字节: " + file_url;
    else if (!write_error.empty())
      failure = "写入失败: " + write_error;
    else if (res.error() == httplib::Error::Read)
      failure = "读取超时或连接中断 (read timeout=" + seconds_text(limits_.timeout) + "): " + file_url;
    else if (res.error() == httplib::Error::Connection)
      failure = "无法连接: " + file_url;
    else
      failure = "下载出错 (" + httplib::to_string(res.error()) + "): " + file_url;
  } else if (!out) {
    failure = "写入失败: 未打开目标文件";
  } else if (announced && total != *announced) {
    failure = "ComfyUI 返回的内容不完整（收到 " + std::to_string(total) + " / " + std::to_string(*announced) +
              " 字节），未保存";
  }
  if (!failure && (!flush_piece() || std::fflush(out) != 0 || ::fsync(::fileno(out)) != 0))
    failure = "写入失败: " + (write_error.empty() ? std::string(std::strerror(errno)) : write_error);
  if (out && std::fclose(out) != 0 && !failure) failure = std::string("写入失败: ") + std::strerror(errno);
  if (!failure) {
    const ImageOps images(limits_.image_module.empty() ? image_module_path() : limits_.image_module);
    const bool video = media_type == "video";
    // Without the image module nothing can be decoded: what the head tells is checked.
    const std::optional<std::string> fault = video ? video_fault_or_head(part, images) : image_fault_or_head(part, images);
    if (fault) failure = "ComfyUI 返回的" + *fault + "，未保存";
  }
  if (!failure && !project_exists(pid)) failure = "项目已删除，未保存";
  if (!failure) {
    fs::rename(part, dest, ec);
    if (ec) failure = "写入失败: " + ec.message();
  }
  if (failure) {
    fs::remove(part, ec);
    take_back_folders();
    return {std::nullopt, failure};
  }
  return {slashes(path_str(dest)), std::nullopt};
}

std::optional<Json> AssetLibrary::replace_media(const std::string& pid, const std::string& asset_id,
                                                const fs::path& file_path) {
  if (!get_asset(pid, asset_id)) return std::nullopt;
  check_plain(asset_id, "资产ID");
  std::string ext = extension_of(path_str(file_path));
  if (ext.empty()) ext = ".png";
  const fs::path dir = project_assets_dir(pid) / "pipeline";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_worded<OSError>("无法创建文件夹 " + path_str(dir.filename()) + "：" + os_reason(ec.value()));
  const fs::path dest = dir / (asset_id + ext);
  copy_with_times(file_path, dest);

  std::optional<Json> result;
  index_.update(pid, [&](Json& idx) {
    Json& list = idx["pipeline_assets"];
    if (!list.is_array()) throw TypeError("索引的 pipeline_assets 不是列表");
    for (Json& r : list) {
      const Json& id = require(r, "asset_id");
      if (!id.is_string() || id.get_ref<const std::string&>() != asset_id) continue;
      r["media_path"] = slashes(path_str(dest));
      r["media_type"] = is_video_ext(ext) ? "video" : "image";
      forget_prompt_change(r);
      r["updated_at"] = now_text();
      result = r;
      return true;
    }
    return false;
  });
  return result;
}

fs::path tail_frame_path(const AssetLibrary& library, const std::string& pid, const std::string& video_asset_id) {
  return library.project_assets_dir(pid) / "pipeline" / "tail_frames" / path_from(video_asset_id + "_tail.png");
}

}  // namespace orvane::production
