/*
 * Takes a request from its raw target to a finished reply. Setup fills a tree of path segments
 * through add() and stores the hooks. For each request dispatch() decodes the path, and run()
 * tries the first hook, the static folder and the matched route in that order; dispatch() then
 * turns exceptions into replies and applies the last hook. The body is loaded late, so that hooks
 * can answer without reading it. Thread-local pointers to the route and request let error texts
 * name them until dispatch() returns.
 */
#include "web/router.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/url.h"
#include "web/error_reply.h"
#include "web/file_reply.h"
#include "web/route_util.h"

namespace orvane::web {

// Turns polling into a blocking read: it loops until the stream yields a piece or finishes. End
// and Drop look the same to the caller, an empty optional.
std::optional<std::string> AsyncStreamBody::next_polled(const std::function<bool()>& wait) {
  std::string piece;
  bool idle = false;
  while (true) {
    switch (poll(piece, idle)) {
      case Poll::Piece: return piece;
      case Poll::End:
      case Poll::Drop: return std::nullopt;
      case Poll::Pending: break;
    }
    // A wait that returns false makes the next poll an idle tick; the first poll of a call is
    // never one.
    idle = !wait();
  }
}

namespace {

// Folds ASCII letters only and ignores the locale, so other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> split_segments(std::string_view path) {
  // "/" -> {}, "/a/b" -> {a, b}, "/a/" -> {a, ""}
  std::vector<std::string> out;
  if (path.size() <= 1) return out;
  // Position 0 is skipped without a look, so callers must pass a path that begins with "/"; add()
  // and prepare_path() check this.
  size_t pos = 1;
  while (true) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) {
      out.emplace_back(path.substr(pos));
      break;
    }
    out.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// Neither pointer owns anything, and each thread has its own pair, so requests served in parallel
// do not see one another's route.
thread_local const RouteDef* tl_route = nullptr;
thread_local const Request* tl_request = nullptr;

// Set while a request is served on this thread (cleared by dispatch once the reply is made).
struct RouteScope {
  RouteScope(const RouteDef* r, const Request* q) {
    tl_route = r;
    tl_request = q;
  }
};
// RouteScope has no destructor that resets the pointers: they must outlast run() when it throws,
// because the catch blocks in dispatch() still name the route. The reset is left to this type,
// which lives in dispatch() itself.
struct RouteClear {
  ~RouteClear() {
    tl_route = nullptr;
    tl_request = nullptr;
  }
};

std::string where_of(const Request& req) {
  std::string r = current_route_text();
  // No route is set when the failure came before a match, for example in the first hook; the
  // method and path then stand in.
  return r.empty() ? "request " + req.method + " " + req.path : r;
}

std::string default_error_page(int status) {
  std::string title;
  switch (status) {
    case 400: title = "400 Bad Request"; break;
    case 403: title = "403 Forbidden"; break;
    case 404: title = "404 Not Found"; break;
    case 405: title = "405 Method Not Allowed"; break;
    case 413: title = "413 Request Entity Too Large"; break;
    case 500: title = "500 Internal Server Error"; break;
    default: title = std::to_string(status); break;
  }
  return "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head><body><h1>" + title + "</h1></body></html>\n";
}

// The deepest a JSON body may nest: a deeper one is refused before any route parses it.
constexpr int kMaxBodyDepth = 256;

// Whether a body that opens as JSON nests its arrays and records deeper than `limit` (brackets
// inside strings not counted). Stops at the first level too deep.
bool nested_too_deep(std::string_view body, int limit) {
  // A UTF-8 byte order mark would otherwise hide the opening bracket.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  const size_t first = body.find_first_not_of(" \t\r\n");
  // The declared type plays no part: a body that does not open with a bracket, such as a form or a
  // bare number, is passed without a scan.
  if (first == std::string_view::npos || (body[first] != '[' && body[first] != '{')) return false;
  int depth = 0;
  bool in_string = false;
  for (size_t i = first; i < body.size(); ++i) {
    const char ch = body[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string and brackets after it stay
      // uncounted.
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      // With a limit of 256, the 256th open bracket passes and the 257th ends the scan.
      if (++depth > limit) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// ---- uploads and requests ----

std::string UploadedFile::read() const { return orvane::read_file(path); }

void UploadedFile::save(const fs::path& dest) const {
  std::error_code ec;
  // Copies instead of moving, so the temporary file stays with the Request, which removes it. An
  // existing destination is overwritten.
  fs::copy_file(path, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) throw OSError("无法保存上传文件: " + path_str(dest) + ": " + ec.message());
}

// Uploads last only as long as their request: a handler that wants to keep one must save it before
// then. The error code keeps a failed removal from throwing out of the destructor.
Request::~Request() {
  for (const auto& f : files) {
    std::error_code ec;
    if (!f.path.empty()) fs::remove(f.path, ec);
  }
}

std::string Request::header(std::string_view name) const {
  // The first header of that name wins. An absent one and an empty one both give an empty text;
  // has_header() tells them apart.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool Request::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::string Request::query_or(std::string_view name, std::string_view def) const {
  auto v = query_param(name);
  return v ? *v : std::string(def);
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // Goes on through further Cookie headers until the name is found. The name is compared with
  // case, unlike the header's own.
  for (const auto& [k, v] : headers) {
    if (!iequals(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // Quotes are removed as a pair and before decoding, so b="x%20y" gives: x y.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return url_decode(value);
    }
  }
  return std::nullopt;
}

const std::string& Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  // A missing name throws instead of giving a default, since match() fills in every parameter of
  // the route's pattern. The reference stays valid until params changes.
  if (it == params.end()) throw KeyError(std::string(name));
  return it->second;
}

std::optional<std::string> Request::form_value(std::string_view name) const {
  auto it = form.find(std::string(name));
  if (it == form.end()) return std::nullopt;
  return it->second;
}

const UploadedFile* Request::file(std::string_view field) const {
  for (const auto& f : files)
    if (f.field == field) return &f;
  return nullptr;
}

Json Request::json() const { return parse_json(body); }

Json Request::json_or_null() const {
  try {
    return parse_json(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void Request::load_body() {
  if (body_loaded) return;
  // Set before the loader runs, so a loader that throws is not run a second time on a half-read
  // body.
  body_loaded = true;
  if (body_loader) body_loader(*this);
}

// ---- replies ----

void Reply::set_header(std::string name, std::string value) {
  // Replaces the first header of that name in place, so it cannot add a second one with the same
  // name.
  for (auto& [k, v] : headers)
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

HttpError::HttpError(int status, std::string message)
    : status_(status), message_(message.empty() ? std::to_string(status) : std::move(message)) {}

Reply json_reply(const Json& value, int status) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = dump_reply(value);
  return r;
}

Reply html_reply(std::string html, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(html);
  return r;
}

Reply text_reply(std::string text, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(text);
  return r;
}

Reply redirect(const std::string& location, int status) {
  Reply r;
  r.status = status;
  r.set_header("Location", location);
  r.body = "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n";
  return r;
}

// ---- route groups ----

RouteGroup::RouteGroup(std::string name, std::string prefix)
    : name_(std::move(name)), prefix_(std::move(prefix)) {}

RouteGroup& RouteGroup::route(std::vector<std::string> methods, std::string_view pattern,
                              std::string name, Handler handler) {
  // The group's prefix is joined on here, so routes() already holds full patterns. The last
  // member, before_body, starts empty.
  routes_.push_back({std::move(methods), prefix_ + std::string(pattern), std::move(name), std::move(handler), {}});
  return *this;
}
RouteGroup& RouteGroup::get(std::string_view p, std::string n, Handler h) { return route({"GET"}, p, std::move(n), std::move(h)); }
RouteGroup& RouteGroup::post(std::string_view p, std::string n, Handler h) { return route({"POST"}, p, std::move(n), std::move(h)); }
RouteGroup& RouteGroup::put(std::string_view p, std::string n, Handler h) { return route({"PUT"}, p, std::move(n), std::move(h)); }
RouteGroup& RouteGroup::del(std::string_view p, std::string n, Handler h) { return route({"DELETE"}, p, std::move(n), std::move(h)); }
RouteGroup& RouteGroup::before_body(std::function<void(Request&)> prepare) {
  // The hook goes to the route added last, so this call has to follow the route it is meant for.
  if (routes_.empty()) throw std::invalid_argument("before_body without a route");
  routes_.back().before_body = std::move(prepare);
  return *this;
}

// ---- router ----

struct Router::Node {
  // Children are keyed by exact segment text, while all parameters at one place share the single
  // `param` child whatever they are called.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  // method -> route and the parameter names of its pattern, by segment position
  std::map<std::string, const RouteDef*> routes;
  // Kept for each route because two may end in one node under different names: GET /a/<id> and
  // POST /a/<key> do.
  std::map<const RouteDef*, std::vector<std::pair<size_t, std::string>>> names;
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::add(const RouteDef& def) {
  if (def.pattern.empty() || def.pattern[0] != '/')
    throw std::invalid_argument("route pattern must begin with /: " + def.pattern);
  if (def.methods.empty()) throw std::invalid_argument("route without methods: " + def.pattern);
  // The tree keeps raw pointers, so the router owns a copy. Each copy has its own allocation, so
  // growth of routes_ does not move it, and the caller's group may go after mounting.
  auto owned = std::make_unique<RouteDef>(def);
  const RouteDef* route = owned.get();
  Node* node = root_.get();
  std::vector<std::pair<size_t, std::string>> names;
  auto segs = split_segments(def.pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    // Only a whole segment in angle brackets is a parameter; "x<id>" is literal text.
    if (seg.size() >= 2 && seg.front() == '<' && seg.back() == '>') {
      std::string name = seg.substr(1, seg.size() - 2);
      if (name.empty()) throw std::invalid_argument("empty parameter name: " + def.pattern);
      names.emplace_back(i, name);
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      auto it = node->literal.find(seg);
      if (it == node->literal.end()) it = node->literal.emplace(seg, std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  // All methods are checked before one is stored, so a conflict does not leave a route half
  // registered. Nodes already made for its path have no routes and match nothing.
  for (const auto& m : def.methods)
    if (node->routes.count(m)) throw std::invalid_argument("route registered twice: " + m + " " + def.pattern);
  for (const auto& m : def.methods) node->routes[m] = route;
  node->names[route] = std::move(names);
  routes_.push_back(std::move(owned));
}

void Router::mount(const RouteGroup& group) {
  for (const auto& r : group.routes()) add(r);
}

void Router::set_before_request(BeforeHook hook) { before_ = std::move(hook); }
void Router::set_before_route(BeforeHook hook) { before_route_ = std::move(hook); }
void Router::set_after_reply(AfterHook hook) { after_ = std::move(hook); }
void Router::set_error_handler(int status, ErrorHandler handler) { error_handlers_[status] = std::move(handler); }

void Router::set_static(std::string prefix, fs::path dir) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // Ends in exactly one slash: "/static" and "/static//" both become "/static/", which "/staticx"
  // does not begin with.
  static_prefix_ = prefix + "/";
  static_dir_ = std::move(dir);
}

size_t Router::route_count() const { return routes_.size(); }

std::vector<const RouteDef*> Router::routes() const {
  std::vector<const RouteDef*> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r.get());
  return out;
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch result;
  auto segs = split_segments(path);
  std::vector<std::string> allowed;
  std::string m(method);
  // Depth-first: the literal child before the parameter child at every place.
  std::function<bool(const Node*, size_t)> walk = [&](const Node* node, size_t i) -> bool {
    // All segments are used up. A node without routes is merely a step towards longer patterns, so
    // it does not count as a match.
    if (i == segs.size()) {
      if (node->routes.empty()) return false;
      auto it = node->routes.find(m);
      // A GET route answers HEAD unless the node has a HEAD route of its own.
      if (it == node->routes.end() && m == "HEAD") it = node->routes.find("GET");
      if (it == node->routes.end()) {
        // Gathered even though this branch fails, so that run() can tell a known path with the
        // wrong method (405) from an unknown one (404).
        for (const auto& [meth, r] : node->routes) allowed.push_back(meth);
        return false;
      }
      result.route = it->second;
      // Segment positions give the values: for /a/<id>, the path "/a/7" yields id = "7" from
      // position 1.
      for (const auto& [pos, name] : node->names.at(it->second)) result.params[name] = segs[pos];
      return true;
    }
    auto lit = node->literal.find(segs[i]);
    // A literal child that fails deeper down is no dead end. With /a/b and /<x>/c registered,
    // "/a/c" enters "a", finds no "c" there, and then matches the second pattern with x = "a".
    if (lit != node->literal.end() && walk(lit->second.get(), i + 1)) return true;
    // An empty segment never fills a parameter, so "/a/" does not match /a/<id>.
    if (node->param && !segs[i].empty() && walk(node->param.get(), i + 1)) return true;
    return false;
  };
  if (!walk(root_.get(), 0)) {
    // Several nodes may have been reached with the wrong method, so the same name can occur more
    // than once.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    result.allowed = std::move(allowed);
  }
  return result;
}

bool Router::prepare_path(Request& req) {
  std::string_view target = req.target.empty() ? std::string_view(req.path) : std::string_view(req.target);
  std::string_view raw = target;
  std::string_view qs;
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    raw = target.substr(0, q);
    qs = target.substr(q + 1);
  }
  // Without a target the path is taken from req.path, and the query already in the request is left
  // alone.
  if (!req.target.empty()) {
    req.query = query_pairs(qs);
  }
  if (raw.empty() || raw[0] != '/') return false;
  // Decode segment by segment, so that an encoded "/" cannot pass for a separator.
  std::string path;
  auto segs = split_segments(raw);
  for (size_t i = 0; i < segs.size(); ++i) {
    // The checks below see decoded text, so "%2e%2e" is refused like ".." and "a%2Fb" like any
    // segment holding a slash.
    std::string seg = url_decode(segs[i]);
    bool last = i + 1 == segs.size();
    // An empty last segment is allowed: it is how a trailing slash appears, and "/a/" keeps it.
    if (seg.empty() && !last) return false;  // "//"
    if (seg == "." || seg == "..") return false;
    // The length of 3 is spelled out because the NUL would otherwise end the literal and not be
    // searched for.
    if (seg.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
    path += '/';
    path += seg;
  }
  if (segs.empty()) path = "/";
  // Assigned only at the end: without a target, `raw` is a view into req.path itself, and a
  // refused path leaves the old one in place.
  req.path = std::move(path);
  return true;
}

Reply Router::answer_error(Request& req, const HttpError& err) const {
  auto it = error_handlers_.find(err.status());
  if (it != error_handlers_.end()) {
    // A handler that throws must not cost the client its answer; the built-in page for the same
    // status is sent instead.
    try {
      Reply r = it->second(req, err);
      return r;
    } catch (const std::exception& e) {
      log_err_line(std::string("[router] error handler for ") + std::to_string(err.status()) +
                   " failed: " + e.what());
    } catch (...) {
    }
  }
  return html_reply(default_error_page(err.status()), err.status());
}

Reply Router::run(Request& req) const {
  // Runs for static files and unknown paths too, before a route is chosen; a reply from it ends
  // the request here.
  if (before_) {
    if (auto r = before_(req)) return std::move(*r);
  }
  // Something must follow the prefix, so "/static/" alone goes on to the routes.
  bool is_static = !static_prefix_.empty() && req.path.rfind(static_prefix_, 0) == 0 &&
                   req.path.size() > static_prefix_.size();
  if (is_static) {
    if (req.method != "GET" && req.method != "HEAD") {
      HttpError e(405);
      Reply r = answer_error(req, e);
      r.set_header("Allow", "GET, HEAD");
      return r;
    }
    return send_from_directory(static_dir_, std::string_view(req.path).substr(static_prefix_.size()));
  }
  RouteMatch m = match(req.method, req.path);
  if (!m.route) {
    if (m.allowed.empty()) throw HttpError(404);
    std::string allow;
    for (const auto& a : m.allowed) allow += (allow.empty() ? "" : ", ") + a;
    // Reached only when no route registers OPTIONS for the path; the answer is built from the
    // methods found there.
    if (req.method == "OPTIONS") {
      Reply r = text_reply("", 200);
      r.set_header("Allow", allow + ", OPTIONS");
      return r;
    }
    Reply r = answer_error(req, HttpError(405));
    r.set_header("Allow", allow);
    return r;
  }
  req.params = std::move(m.params);
  // Set before the hook, so that a failure inside it is already reported under this route.
  RouteScope scope(m.route, &req);
  if (before_route_) {
    if (auto r = before_route_(req)) return std::move(*r);
  }
  try {
    // Comes before the loading so that it can set up how the body is read, such as
    // check_file_head, or refuse it unread.
    if (m.route->before_body) m.route->before_body(req);
    req.load_body();
  } catch (BodyRefused& refused) {
    // The exception carries a finished reply, which is sent as it is and not through the error
    // handlers.
    return std::move(refused.reply);
  }
  // Possible only once the body is loaded, and needed before the handler parses it. The Refusal
  // becomes a 400 in dispatch().
  if (nested_too_deep(req.body, kMaxBodyDepth)) refuse("", "请求内容嵌套过深");
  return m.route->handler(req);
}

Reply Router::dispatch(Request& req) const {
  Reply reply;
  // Declared outside the try, so the route stays known through the catch blocks and the last hook
  // and is cleared on every way out.
  RouteClear clear_route;
  try {
    if (!prepare_path(req)) return answer_error(req, HttpError(404));
    try {
      reply = run(req);
    } catch (const HttpError& e) {
      reply = answer_error(req, e);
    } catch (const Refusal& r) {
      reply = refusal_reply(r);
    } catch (const std::exception& e) {
      HttpError err(500);
      // The original exception and a trace naming the route travel with the 500, so a registered
      // error handler can use them.
      err.cause = std::current_exception();
      err.trace = trace_text(e, where_of(req));
      reply = answer_error(req, err);
    } catch (...) {
      HttpError err(500);
      err.cause = std::current_exception();
      err.trace = "Traceback (most recent call last):\n  " + where_of(req) + "\nException: unknown";
      reply = answer_error(req, err);
    }
    // Error replies pass through here as well. If this hook or the conditional step throws, the
    // outer catch swaps the reply for the plain 500 page.
    if (after_) after_(req, reply);
    detail::apply_conditional(req, reply);
  } catch (...) {
    reply = html_reply(default_error_page(500), 500);
  }
  if (!req.body_loaded && req.body_loader) {
    // The body was never read: the connection cannot be reused.
    reply.set_header("Connection", "close");
  }
  return reply;
}

std::string current_route_text() {
  if (!tl_route) return {};
  // The request's own method is preferred, so a HEAD served by a GET route is reported as HEAD.
  // The text reads like "route GET /a/<id>, in name".
  std::string m = tl_request ? tl_request->method : tl_route->methods.front();
  std::string out = "route " + m + " " + tl_route->pattern;
  if (!tl_route->name.empty()) out += ", in " + tl_route->name;
  return out;
}

}  // namespace orvane::web
