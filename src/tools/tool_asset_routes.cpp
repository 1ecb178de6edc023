/*
 * Answers the material library's HTTP requests. tool_asset_routes binds each path to a method of
 * one shared Routes object, which checks the input, calls the library and builds the reply.
 * Uploaded and imported files are first written to a temporary place and checked there before
 * add_asset takes them in. A relayed download has two sides: a detached thread fills a bounded
 * queue and the connection empties it, both through RelayBody::State under one mutex. The handler
 * waits for the upstream status before building the reply, since its own status depends on that.
 */
#include "web/route_util.h"
#include "tools/tool_asset_routes.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/image.h"
#include "base/fs.h"
#include "base/media_check.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/fs.h"
#include "core/project_store.h"
#include "engine/output_files.h"
#include "production/assets/asset_library.h"
#include "tools/engine_files.h"
#include "tools/material_check.h"
#include "tools/tool_asset_library.h"
#include "web/error_reply.h"

namespace orvane::tools {

using web::json_reply;
using web::Reply;
using web::Request;

namespace {

// The longest address and file name an import takes.
constexpr size_t kMaxUrlBytes = 8192;
// Counted in characters, while the address limit counts bytes: 200 Chinese characters pass
// although they take 600 bytes in UTF-8. An import cuts the name further with fitting_file_name.
constexpr size_t kMaxNameChars = 200;

// An http(s) address of a sane length and a file name of a sane length, or a refusal naming the field.
void refuse_bad_url_fields(const std::string& url, const std::string& requested) {
  const std::string scheme = utf8::lower(url.substr(0, 8));
  if (!utf8::starts_with(scheme, "http://") && !utf8::starts_with(scheme, "https://"))
    web::refuse("url", "仅支持 http/https 地址");
  if (url.size() > kMaxUrlBytes) web::refuse("url", "地址过长");
  if (utf8::length(requested) > kMaxNameChars)
    web::refuse("filename", "文件名过长（最多 " + std::to_string(kMaxNameChars) + " 个字）");
}

Reply refusal(const std::string& error, int status = 400) { return json_reply({{"ok", false}, {"error", error}}, status); }

constexpr const char* kBadUploadName =
    "文件名无效：请把文件改成普通的名字再上传（不能是“.”或“..”，不能含 / \\ : 或空字符）";

// A fetch of an address the user gave that did not bring the file (no connection, no answer in
// time, a body cut off or too large, a refused address, too many redirects): the user's to
// mend, told in words and logged; none: a fault of the program's own.
std::optional<Reply> fetch_refusal(const std::exception& e, const std::string& prefix, const std::string& tag) {
  // An exception type absent from this list, such as the OSError of a file that could not be
  // written, gives no value, and the caller then falls back to guarded_failure and its 500.
  const bool theirs = dynamic_cast<const RequestException*>(&e) || dynamic_cast<const ConnectionError*>(&e) ||
                      dynamic_cast<const TimeoutError*>(&e) || dynamic_cast<const ValueError*>(&e) ||
                      dynamic_cast<const RuntimeError*>(&e);
  if (!theirs) return std::nullopt;
  const std::string error = web::cn_error(e, prefix).first;
  log_line(tag + error);
  return refusal(error, 400);
}

// The guarded failure: the Chinese text with the route's prefix, the trace, and the log line.
Reply guarded_failure(const std::exception& e, const std::string& prefix, const std::string& tag) {
  auto [error, trace] = web::cn_error(e, prefix);
  log_line(tag + error + "\n" + trace);
  return json_reply({{"ok", false}, {"error", error}, {"traceback", trace}}, 500);
}

// A stored file may be deleted while a browser holds a copy, so "no-cache" makes the browser ask
// again before reusing it. "nosniff" holds it to the declared type, so a file sent as one kind is
// not run as another.
Reply material_file_reply(const fs::path& path) {
  web::FileOptions o;
  o.as_attachment = !shown_inline(path_str(path.filename()));
  Reply r = web::send_file(path, o);
  r.set_header("Cache-Control", "no-cache, must-revalidate");
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

// The result points into `body`, which must outlive it; the handlers copy it into a string of
// their own. The last line relies on web::refuse not returning.
const std::string& text_field(const Json& body, const char* key) {
  const Json& v = jget(body, key);
  if (!v.is_string()) web::refuse(key, std::string("字段 ") + key + " 必须是文本（当前为" + web::kind_word(v) + "）");
  return v.get_ref<const std::string&>();
}

// A copy body: JSON whatever the content type; nothing when it does not parse.
std::optional<Json> copy_body(const Request& req) {
  // Text that is not JSON and bytes that are not valid text both come back as no value, which the
  // handlers answer with bad_json. A body that does parse goes on to require_record.
  Json body;
  try {
    body = req.json();
  } catch (const JSONDecodeError&) {
    return std::nullopt;
  } catch (const UnicodeDecodeError&) {
    return std::nullopt;
  }
  return web::require_record(body);
}

Reply bad_json() { return refusal("请求体不是有效的 JSON"); }
Reply bad_pid(const std::string& pid) { return refusal("无效的项目ID: " + pid); }

// The refusal of a copy's project id, as a path id is refused: a valid id of a project of
// the store, or nothing is read.
std::optional<Reply> refuse_project(const ProjectStore& store, const std::string& pid) {
  // The form of the id is checked before the store is asked, so a malformed one gets 400 and a
  // well-formed but unknown one 404.
  if (!is_valid_project_id(pid)) return bad_pid(pid);
  if (!store.is_project(pid)) return refusal("项目不存在", 404);
  return std::nullopt;
}

// Milliseconds as text: 1700000000.5 seconds gives "1700000000500". It helps keep the temporary
// names of imports apart.
std::string ms_now() { return std::to_string(static_cast<long long>(now_ts() * 1000)); }

// The attachment header: the name with only printable ASCII (quotes and "\" dropped) and in full,
// percent-encoded.
std::string attachment_header(const std::string& name) {
  // Bytes of non-ASCII characters and control characters, line breaks included, are dropped from
  // the plain form: "图片.png" leaves ".png", and "图片" leaves nothing and becomes "download".
  // Browsers that read filename* get the full name.
  std::string ascii;
  for (unsigned char c : name)
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ascii += static_cast<char>(c);
  if (ascii.empty()) ascii = "download";
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + url_quote(name, "/");
}

// The relayed body of a download: a thread fetches into a small queue that the connection
// drains without a thread of its own; the fetch wakes it when a piece or the end arrives.
class RelayBody : public web::AsyncStreamBody {
 public:
  // Shared by the fetch thread, the waiting handler and the reader; `m` guards the fields. `ended`
  // is set by the fetch thread when it is done, `closed` by the reader when it wants no more, and
  // `cv` is notified for changes in either direction.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> pieces;
    // Bytes held in `pieces`. It must change together with the deque, because the fetch thread
    // waits on it for room.
    size_t queued = 0;
    bool ended = false;
    bool closed = false;
    std::optional<int> head;
    std::exception_ptr failure;  // before the head
    std::function<void()> wake;

    void wake_reader() {
      // The function is copied under the lock and called after its release, because it may lead
      // straight back to poll, which takes the same mutex. A call may therefore still arrive just
      // after close has cleared `wake`.
      std::function<void()> w;
      {
        std::lock_guard<std::mutex> l(m);
        w = wake;
      }
      if (w) w();
    }
  };
  static constexpr size_t kPiece = 65536;
  // Tested before a piece is added, so the queue can pass 1 MiB by one piece: at 1048575 bytes a
  // piece of 16384 still enters and makes 1064959.
  static constexpr size_t kQueueMax = 1 << 20;

  explicit RelayBody(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Dropping the body closes the state, so a fetch thread waiting for room wakes up and stops
  // instead of waiting for a reader that is gone.
  ~RelayBody() override { close(); }

  // Pieces may already be queued by now, and storing the function does not call it, so the reader
  // has to poll once by itself.
  void set_wake(std::function<void()> wake) override {
    std::lock_guard<std::mutex> l(s_->m);
    s_->wake = std::move(wake);
  }

  // Does not wait for data. Queued pieces go out before the end is reported, so a transfer that
  // finishes early loses nothing; Pending means the queue is empty while the fetch still runs.
  Poll poll(std::string& piece, bool) override {
    std::lock_guard<std::mutex> l(s_->m);
    if (s_->pieces.empty()) return s_->ended || s_->closed ? Poll::End : Poll::Pending;
    piece = take_locked();
    return Poll::Piece;
  }

  // The waiting counterpart of poll. The condition is tested again after each wake-up, and no
  // value comes back only when the queue is empty and the transfer has ended or was closed.
  std::optional<std::string> next() override {
    std::unique_lock<std::mutex> l(s_->m);
    s_->cv.wait(l, [&] { return !s_->pieces.empty() || s_->ended || s_->closed; });
    if (s_->pieces.empty()) return std::nullopt;
    return take_locked();
  }
  // May be called more than once, as the destructor calls it too. The notify reaches a fetch
  // thread blocked on a full queue, which then sees `closed` and returns false to http_fetch.
  void close() override {
    std::lock_guard<std::mutex> l(s_->m);
    s_->closed = true;
    s_->wake = nullptr;
    s_->cv.notify_all();
  }

  // Starts the fetch; the thread keeps the state alive until the transfer ends.
  static void start(const std::shared_ptr<State>& s, const std::string& url, FetchLimits limits) {
    // The browser reading the relay sets the pace: no floor rate, no deadline.
    limits.floor_rate = 0;
    limits.deadline = 1e12;
    // The captures are copies, so the handler can return while the transfer goes on. The exception
    // is caught inside because one that left a thread function would end the program.
    std::thread([s, url, limits] {
      try {
        const FetchResult got = http_fetch(
            url, limits,
            [&](int status) {
              std::lock_guard<std::mutex> l(s->m);
              // Stored for any status, since the handler words its refusal from it. Returning
              // false for anything but 200 stops the fetch there, so no thread lingers when the
              // handler refuses and never makes a RelayBody.
              s->head = status;
              s->cv.notify_all();
              return status == 200 && !s->closed;
            },
            [&](const char* data, size_t n) {
              std::unique_lock<std::mutex> l(s->m);
              // Holds the fetch back while the browser is slow, which bounds the memory of one
              // relay. `closed` is part of the condition so that a reader who leaves also ends the
              // wait.
              s->cv.wait(l, [&] { return s->closed || s->queued < kQueueMax; });
              if (s->closed) return false;
              s->pieces.emplace_back(data, n);
              s->queued += n;
              s->cv.notify_all();
              // wake_reader locks the same mutex, so calling it with the lock held would deadlock.
              l.unlock();
              s->wake_reader();
              return true;
            });
        std::lock_guard<std::mutex> l(s->m);
        if (!s->head) s->head = got.status;  // an answer without body may bypass the head callback
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> l(s->m);
        // Before the head the handler is still waiting and rethrows the failure as its own. After
        // it the handler has its answer, so the break is only logged.
        if (!s->head) s->failure = std::current_exception();
        else log_line(std::string("[tool_assets_download_from_url] 转发中断: ") + e.what());
      }
      {
        std::lock_guard<std::mutex> l(s->m);
        // Set last, after `head` or `failure` is stored, so whoever wakes on `ended` already sees
        // them. It has a block of its own because wake_reader must run with the lock released.
        s->ended = true;
        s->cv.notify_all();
      }
      s->wake_reader();
    }).detach();
  }

 private:
  // Joins queued pieces up to one piece's size and makes room for the fetch.
  std::string take_locked() {
    // The caller must hold `m` and have seen a non-empty queue. Pieces are joined whole: 30000,
    // 30000 and 10000 bytes give one of 60000, as the third would pass 65536. A first piece larger
    // than that goes out as it is.
    std::string out = std::move(s_->pieces.front());
    s_->pieces.pop_front();
    while (!s_->pieces.empty() && out.size() + s_->pieces.front().size() <= kPiece) {
      out += s_->pieces.front();
      s_->pieces.pop_front();
    }
    s_->queued -= out.size();
    // A fetch thread may be waiting for the room just made.
    s_->cv.notify_all();
    return out;
  }

  std::shared_ptr<State> s_;
};

// Holds references, so the libraries and the store must outlive the routes. `images` is built from
// `opts` and therefore has to stay declared after it.
struct Routes {
  ToolAssetLibrary& lib;
  production::AssetLibrary& projects;
  const ProjectStore& store;
  ToolAssetRouteOptions opts;
  std::shared_ptr<ImageOps> images =
      std::make_shared<ImageOps>(opts.image_module.empty() ? image_module_path() : opts.image_module);

  // Before the upload is read: its size limit, and the first bytes of the file against the
  // category its name gives, so that a wrong file is refused without being read whole.
  void prepare_upload(Request& req) {
    // The limit is asked for at each upload, so a changed setting takes effect without building
    // the routes again.
    req.upload_limit = opts.upload_limit ? opts.upload_limit() : kMaterialUploadLimitDefault;
    req.check_file_head = [](const web::UploadedFile& f, std::string_view head) {
      // Other form fields pass unchecked. For "file", the exception carries the finished reply out
      // of the body reader.
      if (f.field != "file") return;
      if (auto why = head_refusal(get_category_by_filename(last_component(f.filename)), head))
        throw web::BodyRefused{refusal(*why)};
    };
  }

  Reply list(Request& req) {
    const std::string type = req.query_or("type", "all");
    const std::string subtype = utf8::strip(req.query_or("subtype", ""));
    // The list is filtered but the counts cover the whole library. The two calls lock separately,
    // so an addition in between can show in the counts and not in the list.
    Json assets = lib.list_assets(type, subtype);
    Json stats = lib.get_stats();
    Reply r = json_reply({{"ok", true}, {"assets", std::move(assets)}, {"stats", std::move(stats)}});
    r.set_header("Cache-Control", "no-store");
    return r;
  }

  Reply upload(Request& req) {
    try {
      const web::UploadedFile* file = req.file("file");
      if (!file) return refusal("无文件");
      if (file->filename.empty()) return refusal("空文件名");
      // The folder lives until the handler returns, after add_asset has made its own copy. The
      // file is saved under its wanted name there, because add_asset is given none and takes it
      // from the path.
      PrivateTempDir dir("tool_assets_upload_");
      const std::string name = fitting_file_name(file->filename);
      if (!is_plain_name(name)) return refusal(kBadUploadName);
      const fs::path path = dir.path() / path_from(name);
      file->save(path);
      // The content is judged against the category the name gives, the same one add_asset will
      // choose, so a file is not stored in a folder its content contradicts.
      if (auto why = content_refusal(get_category_by_filename(name), path, *images)) return refusal(*why);
      Json asset = lib.add_asset(path, std::nullopt, std::nullopt, "upload");
      return json_reply({{"ok", true}, {"asset", std::move(asset)}});
    } catch (const std::exception& e) {
      return guarded_failure(e, "保存素材失败", "[tool_assets_upload] 错误: ");
    }
  }

  Reply file(Request& req) {
    const std::optional<fs::path> path = lib.get_file_path(req.param("asset_id"));
    if (!path) return refusal("文件不存在", 404);
    return material_file_reply(*path);
  }

  // An unknown id answers with ok false rather than a 404.
  Reply remove(Request& req) { return json_reply({{"ok", lib.delete_asset(req.param("asset_id"))}}); }

  Reply copy(Request& req) {
    const std::optional<Json> body = copy_body(req);
    if (!body) return bad_json();
    // Absent or empty values are told as missing here; a value of the wrong type, such as a
    // number, gets past and is named by text_field.
    if (!truthy(jget(*body, "project_pid")) || !truthy(jget(*body, "asset_id")))
      return refusal("缺少 project_pid 或 asset_id");
    const std::string pid = text_field(*body, "project_pid");
    const std::string asset_id = text_field(*body, "asset_id");
    std::optional<std::string> subtype;
    // Null or absent leaves the optional empty, and the library goes by the asset's kind; "" is
    // passed on and asks for no subtype.
    if (!jget(*body, "subtype").is_null()) subtype = text_field(*body, "subtype");
    if (auto refused = refuse_project(store, pid)) return std::move(*refused);
    try {
      Json asset = lib.copy_from_project_asset(pid, asset_id, nullptr, subtype);
      return json_reply({{"ok", true}, {"asset", std::move(asset)}});
    } catch (const FileNotFoundError& e) {
      log_line(std::string("[tool_assets_copy_from_project] 错误: ") + e.what());
      return refusal("复制素材失败：这个资产不在该项目中，或它的文件已不存在", 404);
    } catch (const std::exception& e) {
      return guarded_failure(e, "复制素材失败", "[tool_assets_copy_from_project] 错误: ");
    }
  }

  Reply batch_copy(Request& req) {
    const std::optional<Json> body = copy_body(req);
    if (!body) return bad_json();
    const Json& ids_value = jget(*body, "asset_ids");
    // The type is tested before the value, so a plain text is told it should be a list, while null
    // falls through to the message about missing fields.
    if (!ids_value.is_null() && !ids_value.is_array())
      web::refuse("asset_ids", "asset_ids 必须是列表（当前为" + web::kind_word(ids_value) + "）");
    if (!truthy(jget(*body, "project_pid")) || !truthy(ids_value)) return refusal("缺少 project_pid 或 asset_ids");
    const std::string pid = text_field(*body, "project_pid");
    std::vector<std::string> ids;
    for (const auto& v : ids_value) {
      if (!v.is_string()) web::refuse("asset_ids", "asset_ids 的元素必须是文本（当前为" + web::kind_word(v) + "）");
      ids.push_back(v.get<std::string>());
    }
    if (auto refused = refuse_project(store, pid)) return std::move(*refused);
    try {
      // A failed id does not fail the request: of three ids with one missing, the reply is ok with
      // success_count 2 and failed_count 1.
      Json result = lib.batch_copy_from_project(pid, ids);
      const auto ok_n = static_cast<int64_t>(result["success"].size());
      const auto failed_n = static_cast<int64_t>(result["failed"].size());
      return json_reply({{"ok", true},
                         {"success", result["success"]},
                         {"failed", result["failed"]},
                         {"success_count", ok_n},
                         {"failed_count", failed_n}});
    } catch (const std::exception& e) {
      return guarded_failure(e, "批量复制素材失败", "[tool_assets_batch_copy_from_project] 错误: ");
    }
  }

  Reply project_assets(Request& req) {
    const std::string& pid = req.param("pid");
    if (!is_valid_project_id(pid)) return bad_pid(pid);
    Json out = Json::array();
    const Json grouped = projects.list_pipeline_assets_grouped(pid);
    // The two loops cover the kinds of record that copy_from_project_asset can find, told apart by
    // "source". Pipeline assets are offered only when confirmed and with a media path.
    for (const auto& [kind, items] : grouped.items()) {
      for (const auto& a : items) {
        const std::string media = jstr(a, "media_path");
        if (media.empty() || jstr(a, "state") != "confirmed") continue;
        out.push_back({{"asset_id", a.at("asset_id")},
                       {"filename", last_component(media)},
                       {"kind", kind},
                       {"owner_display", jstr(a, "owner_display")},
                       {"media_url", jstr(a, "media_url")},
                       {"source", "pipeline"}});
      }
    }
    for (const char* category : {"characters", "scenes", "storyboards", "videos", "misc"}) {
      for (const auto& a : projects.list_assets(pid, category)) {
        out.push_back({{"asset_id", a.at("asset_id")},
                       {"filename", jstr(a, "filename")},
                       {"category", category},
                       {"owner_display", jstr(a, "owner_display")},
                       {"source", "manual"}});
      }
    }
    Reply r = json_reply({{"ok", true}, {"assets", std::move(out)}});
    r.set_header("Cache-Control", "no-store");
    return r;
  }

  Reply import_from_url(Request& req) {
    try {
      Json body = nullptr;
      // Without a JSON content type the body is not read at all, and the request ends in the
      // refusal for a missing url.
      if (utf8::contains(utf8::lower(req.header("Content-Type")), "json")) body = req.json_or_null();
      if (body.is_null()) body = Json::object();
      web::require_record(body);
      if (!truthy(jget(body, "url"))) return refusal("缺少 url 参数");
      const std::string url = text_field(body, "url");
      // The default has no extension on purpose of the next step: with filename=a.png in the URL's
      // query it becomes "tool_output.png", and the extension then decides the category.
      const std::string requested = truthy(jget(body, "filename")) ? text_field(body, "filename") : "tool_output";
      // what the fields may hold, before anything is fetched or named
      refuse_bad_url_fields(url, requested);
      // The extension is added before the name is cut, so the cut takes it into account.
      const std::string name = fitting_file_name(complete_file_name(requested, url));

      TempFile temp("import_" + ms_now() + "_" + name);
      const FetchResult got = fetch_to_file(url, temp.path(), opts.fetch);
      if (got.status != 200) return refusal("下载失败：该地址没有给出文件（HTTP " + std::to_string(got.status) + "）");
      if (fs::file_size(temp.path()) == 0) return refusal("下载文件为空");
      if (const auto fault = named_fault_or_head(temp.path(), name, *images)) return refusal("下载的内容" + *fault + "，未导入", 400);
      // The name is passed because the temporary file carries the "import_" prefix and the time,
      // which would otherwise end up in the library.
      Json asset = lib.add_asset(temp.path(), name, std::nullopt, "tool_output");
      return json_reply({{"ok", true}, {"asset", std::move(asset)}});
    } catch (const std::exception& e) {
      // Failures of the given address are tried first and get 400; what is left is the program's
      // own and gets 500.
      if (auto refused = fetch_refusal(e, "导入素材失败", "[tool_assets_import_from_url] 错误: ")) return std::move(*refused);
      return guarded_failure(e, "导入素材失败", "[tool_assets_import_from_url] 错误: ");
    }
  }

  // The relay of one of the engine's outputs: the engine's address is made anew from the file
  // name, subfolder and type the page's address names, and an answer other than the file (a
  // redirect included) is refused, never followed.
  Reply download_from_url(Request& req) {
    const std::string url = req.query_or("url", "");
    if (url.empty()) return refusal("缺少 url 参数");
    std::string requested = req.query_or("filename", "");
    if (requested.empty()) requested = "download";
    refuse_bad_url_fields(url, requested);
    // the relay serves the engine's outputs; another host's file comes in only by the import
    const std::string engine = opts.engine_base ? opts.engine_base() : "";
    if (!engine_view_address(url, engine)) web::refuse("url", "只能下载 ComfyUI 的输出文件，其他地址请用导入素材");
    const std::string filename = query_value(url, "filename");
    const std::string subfolder = query_value(url, "subfolder");
    std::string type = query_value(url, "type");
    if (type.empty()) type = "output";
    if (!is_plain_name(filename)) web::refuse("url", "地址中的文件名无效：" + (filename.empty() ? std::string("（空）") : filename));
    if (type != "output" && type != "input" && type != "temp") web::refuse("url", "地址中的文件类型无效：" + type);
    // Each part between slashes is tested by itself: "a/../b" is refused, while "a..b" passes.
    for (const std::string& part : utf8::split(subfolder, "/"))
      if (part == ".." || utf8::contains(part, "\\")) web::refuse("url", "地址中的子文件夹无效：" + subfolder);
    try {
      const std::string name = complete_file_name(requested, url);
      const std::string address = engine::engine_view_url(engine, filename, subfolder, type);
      // A copy, so turning redirects off here leaves the import's limits as they are.
      FetchLimits limits = opts.fetch;
      limits.max_redirects = 0;
      auto state = std::make_shared<RelayBody::State>();
      RelayBody::start(state, address, limits);
      {
        std::unique_lock<std::mutex> l(state->m);
        // Ends on the first of three events. `ended` is among them so that a fetch that stops
        // without a status or a failure cannot leave the handler waiting.
        state->cv.wait(l, [&] { return state->head || state->failure || state->ended; });
        if (state->failure) std::rethrow_exception(state->failure);
        if (!state->head) throw RuntimeError("下载未得到响应: " + address);
        // Upstream 404 stays 404, while a redirect or another status becomes 502: a 302 and a 500
        // both reach the page as 502, each with its own text.
        const int status = *state->head;
        if (status == 404) return refusal("ComfyUI 的输出中没有这个文件：" + filename, 404);
        if (status >= 300 && status < 400)
          return refusal("ComfyUI 没有给出文件，而是转向了别处（HTTP " + std::to_string(status) +
                             "）；下载只取 ComfyUI 自己的输出文件，未跟随",
                         502);
        if (status != 200) return refusal("ComfyUI 未能提供该文件（HTTP " + std::to_string(status) + "）", 502);
      }
      Reply r;
      r.status = 200;
      r.content_type = "application/octet-stream";
      r.set_header("Content-Disposition", attachment_header(name));
      r.set_header("X-Content-Type-Options", "nosniff");
      // From here the body owns the reader's side: when the reply is dropped, its destructor
      // closes the state and the fetch stops. Pieces that arrived meanwhile are already queued.
      r.stream = std::make_shared<RelayBody>(state);
      return r;
    } catch (const std::exception& e) {
      return guarded_failure(e, "下载失败", "[tool_assets_download_from_url] 错误: ");
    }
  }
};

}  // namespace

web::RouteGroup tool_asset_routes(ToolAssetLibrary& library, production::AssetLibrary& project_library,
                                  const ProjectStore& store, ToolAssetRouteOptions options) {
  // Each bound handler keeps a share of this object, so it lives as long as the route group does.
  auto routes = std::make_shared<Routes>(Routes{library, project_library, store, std::move(options)});
  auto bind = [routes](Reply (Routes::*f)(Request&)) {
    return [routes, f](Request& r) { return ((*routes).*f)(r); };
  };
  web::RouteGroup g("tool_assets");
  g.get("/api/tool_assets/list", "tool_assets_list", bind(&Routes::list));
  // before_body runs prepare_upload ahead of the body being read, the only moment at which the
  // size limit and the head check can still spare reading the whole file.
  g.post("/api/tool_assets/upload", "tool_assets_upload", bind(&Routes::upload))
      .before_body([routes](Request& r) { routes->prepare_upload(r); });
  g.get("/api/tool_assets/file/<asset_id>", "tool_assets_file", bind(&Routes::file));
  g.del("/api/tool_assets/<asset_id>", "tool_assets_delete", bind(&Routes::remove));
  g.post("/api/tool_assets/copy_from_project", "tool_assets_copy_from_project", bind(&Routes::copy));
  g.post("/api/tool_assets/batch_copy_from_project", "tool_assets_batch_copy_from_project",
         bind(&Routes::batch_copy));
  g.get("/api/tool_assets/project_assets/<pid>", "tool_assets_project_assets", bind(&Routes::project_assets));
  g.post("/api/tool_assets/import_from_url", "tool_assets_import_from_url", bind(&Routes::import_from_url));
  g.get("/api/tool_assets/download_from_url", "tool_assets_download_from_url", bind(&Routes::download_from_url));
  return g;
}

}  // namespace orvane::tools
