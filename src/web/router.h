// Requests, replies and the router of the local web server.
//
// Handlers are plain functions `Reply handler(Request&)`. A subsystem registers its routes in one
// place, on a RouteGroup (a path prefix, possibly empty) that it then mounts on the Router:
//
//   RouteGroup g("projects");                       // or RouteGroup g("setup_wizard", "/api/setup_wizard");
//   g.get("/api/project/<pid>", "get_project", get_project);
//   g.route({"GET", "POST"}, "/api/canvas/load", "canvas_load", canvas_load);
//   router.mount(g);
//
// Path parameters ("<name>") are text and match exactly one non-empty segment; a literal segment
// wins over a parameter at the same place, and the parameter routes are tried when the literal
// route does not take the method. No route: 404; a known path with other methods only: 405.
// Paths match exactly (a trailing "/" matches nothing). Request paths holding ".", ".." or empty
// inner segments, encoded "/" or "\" or a NUL are answered 404 before anything else runs.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvane::web {

namespace fs = std::filesystem;

// A file part of a multipart upload, spooled to a temporary file that lives as long as the request.
struct UploadedFile {
  std::string field;         // form field name
  std::string filename;      // as the client sent it (not safe as a path)
  std::string content_type;
  fs::path path;             // temporary file holding the content
  uint64_t size = 0;
  std::string read() const;  // whole content
  void save(const fs::path& dest) const;  // copies the content to dest
};

struct Request {
  std::string method;
  std::string path;                       // decoded, checked; what the gate and the router see
  std::string target;                     // the raw request target (holds the query: never log it)
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> params;  // path parameters of the matched route
  std::string body;
  std::multimap<std::string, std::string> form;  // urlencoded or multipart text fields
  std::vector<UploadedFile> files;
  std::string remote_addr;

  // First header of that name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // First query parameter; nothing when absent.
  std::optional<std::string> query_param(std::string_view name) const;
  std::string query_or(std::string_view name, std::string_view def) const;
  std::optional<std::string> cookie(std::string_view name) const;
  // Path parameter of the route (KeyError when the route has none of that name).
  const std::string& param(std::string_view name) const;
  std::optional<std::string> form_value(std::string_view name) const;
  const UploadedFile* file(std::string_view field) const;

  // The body read as JSON whatever the content type; JSONDecodeError when it is not JSON
  // (an empty body included).
  Json json() const;
  // The same, null when the body is not JSON.
  Json json_or_null() const;

  // Set by a route before its body is read (RouteGroup::before_body): the most a multipart body
  // may hold (0: the server's limit), and a check of each uploaded file's first bytes (up to
  // kFileHeadBytes; all of a shorter file) that throws BodyRefused to answer before more of the
  // body is read.
  uint64_t upload_limit = 0;
  std::function<void(const UploadedFile& file, std::string_view head)> check_file_head;
  static constexpr size_t kFileHeadBytes = 64 * 1024;

  // Reads the body (set by the server; the router calls it once the route is found).
  std::function<void(Request&)> body_loader;
  bool body_loaded = false;
  void load_body();

  ~Request();
};

// A streamed body: the server pulls pieces until nothing comes, or closes it early when the client
// went away (close is then called once).
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  // Blocks until the next piece; nothing at the end. The server calls it on a worker thread.
  virtual std::optional<std::string> next() = 0;
  virtual void close() {}
};

// A streamed body that the connection writes without a thread of its own: it asks for what is
// ready and is woken when more may be.
class AsyncStreamBody : public StreamBody {
 public:
  enum class Poll {
    Piece,    // `piece` holds the next piece
    Pending,  // nothing yet: the wake function is called when more may be ready
    End,      // the body is complete
    Drop,     // the reader fell too far behind: the connection is given up
  };
  // `idle_tick`: the pending wait went by without a wake (the body may answer with a keep-alive).
  virtual Poll poll(std::string& piece, bool idle_tick) = 0;
  // How long a Pending body waits, unless woken, before it is polled again with `idle_tick`.
  virtual std::chrono::milliseconds pending_wait() const { return std::chrono::seconds(1); }
  // Called from any thread, possibly after the reply has ended; set once before the first poll.
  virtual void set_wake(std::function<void()> wake) = 0;
  // True once more is waiting than a reader may fall behind by (checked while a piece is sent).
  virtual bool over_limit() const { return false; }

 protected:
  // The blocking form of a polled body: polls until a piece or the end. `wait` blocks while the
  // body is Pending and says whether it was woken (false: the wait went by idle).
  std::optional<std::string> next_polled(const std::function<bool()>& wait);
};

struct FileBody {
  fs::path path;
  uint64_t size = 0;
  std::filesystem::file_time_type mtime;
};

struct Reply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<FileBody> file;           // body sent from this file
  std::shared_ptr<StreamBody> stream;     // body pulled piece by piece

  void set_header(std::string name, std::string value);
  std::string header(std::string_view name) const;
};

// Raised to end a request with an error status; the router answers it through the error
// handler of that status. `cause` is the failure behind a 500, `trace` where it was caught.
class HttpError : public std::exception {
 public:
  explicit HttpError(int status, std::string message = "");
  int status() const { return status_; }
  const char* what() const noexcept override { return message_.c_str(); }
  std::exception_ptr cause;
  std::string trace;

 private:
  int status_;
  std::string message_;
};

// Reply forms.
Reply json_reply(const Json& value, int status = 200);  // sorted, compact, ASCII, "\n"
Reply html_reply(std::string html, int status = 200);
Reply text_reply(std::string text, int status = 200, std::string content_type = "text/plain; charset=utf-8");
Reply redirect(const std::string& location, int status = 302);

struct FileOptions {
  bool as_attachment = false;
  std::string download_name;     // default: the file's own name
  std::string mimetype;          // default: by the name's extension
  std::optional<int> max_age;    // default: 0 (no-cache, revalidated every time)
};
// A file reply. HttpError 404 when the path is not a regular file.
Reply send_file(const fs::path& path, const FileOptions& opts = {});
// A file below root given by a relative path from a request; 404 when it is missing or would lead
// out of root (links resolved).
Reply send_from_directory(const fs::path& root, std::string_view relative, const FileOptions& opts = {});

// MIME type of a file name by its extension ("application/octet-stream" when unknown).
std::string mime_type_for(std::string_view filename);
// Content-Disposition value with an RFC 6266 UTF-8 name.
std::string content_disposition(std::string_view disposition, std::string_view filename);
std::string http_date(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

using Handler = std::function<Reply(Request&)>;
// Runs before every request: nothing lets it go on, a reply is sent instead of the route's,
// HttpError answers through the error handlers.
using BeforeHook = std::function<std::optional<Reply>(Request&)>;
using ErrorHandler = std::function<Reply(Request&, const HttpError&)>;
// Runs on every reply the router made, before it is sent (to mend what it names).
using AfterHook = std::function<void(const Request&, Reply&)>;

struct RouteDef {
  std::vector<std::string> methods;
  std::string pattern;  // full path pattern
  std::string name;     // the handler's name, for traces
  Handler handler;
  std::function<void(Request&)> before_body;  // sets the body's limit and checks; may be empty
};

// Thrown while the body is read (a file head refused, a body over the route's limit): the
// reply to send instead of running the handler; the rest of the body is not read.
struct BodyRefused {
  Reply reply;
};

class RouteGroup {
 public:
  explicit RouteGroup(std::string name, std::string prefix = "");
  RouteGroup& route(std::vector<std::string> methods, std::string_view pattern, std::string name,
                    Handler handler);
  RouteGroup& get(std::string_view pattern, std::string name, Handler h);
  RouteGroup& post(std::string_view pattern, std::string name, Handler h);
  RouteGroup& put(std::string_view pattern, std::string name, Handler h);
  RouteGroup& del(std::string_view pattern, std::string name, Handler h);
  // Runs `prepare` on the request of the route added last, before its body is read.
  RouteGroup& before_body(std::function<void(Request&)> prepare);
  const std::string& name() const { return name_; }
  const std::string& prefix() const { return prefix_; }
  const std::vector<RouteDef>& routes() const { return routes_; }

 private:
  std::string name_, prefix_;
  std::vector<RouteDef> routes_;
};

// What the router found for a method and path (for tests and diagnostics).
struct RouteMatch {
  const RouteDef* route = nullptr;
  std::map<std::string, std::string> params;
  std::vector<std::string> allowed;  // methods of the path when the method was not among them
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // std::invalid_argument when the same method and pattern is registered twice or a pattern is bad.
  void add(const RouteDef& route);
  void mount(const RouteGroup& group);
  void set_before_request(BeforeHook hook);
  // Runs once a route is found and its path parameters are set, before its body is read: a
  // reply it gives is sent instead of the route's.
  void set_before_route(BeforeHook hook);
  void set_after_reply(AfterHook hook);
  void set_error_handler(int status, ErrorHandler handler);
  // GET <prefix>/<relative path> serves files of dir.
  void set_static(std::string prefix, fs::path dir);

  RouteMatch match(std::string_view method, std::string_view path) const;
  // The one entry: every request of the server comes here. Never throws.
  Reply dispatch(Request& req) const;
  size_t route_count() const;
  // Every route, in the order they were added.
  std::vector<const RouteDef*> routes() const;

  // Splits the raw target into req.path and req.query; false when the path is refused.
  static bool prepare_path(Request& req);

 private:
  struct Node;
  Reply answer_error(Request& req, const HttpError& err) const;
  Reply run(Request& req) const;
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<RouteDef>> routes_;
  BeforeHook before_;
  BeforeHook before_route_;
  AfterHook after_;
  std::map<int, ErrorHandler> error_handlers_;
  std::string static_prefix_;
  fs::path static_dir_;
};

// The route being served on this thread ("GET /api/x" with the handler's name), for traces.
std::string current_route_text();

}  // namespace orvane::web
