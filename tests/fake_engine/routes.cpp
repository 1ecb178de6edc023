// The stand-in's HTTP surface: request records, scripted faults, the origin guard and
// the routes (prompt, queue, interrupt, free, history, object_info, system_stats,
// view, upload).
#include <algorithm>
#include <map>
#include <mutex>

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/pyfmt.h"
#include "fake_engine/fake_engine.h"
#include "fake_engine/internal.h"

namespace orvane::fake {

namespace detail {

namespace {

// Answers the engine's HTTP requests. The entry point records a request, applies the first
// matching scripted fault, checks the origin and then dispatches by path; exceptions from the
// handlers become a 500 reply. Handlers read and change the queue, history and flags under mu,
// which is held from the start and released early only for reading files. A posted prompt is
// validated and put in pending, where the worker thread picks it up. The helpers decode URLs and
// multipart bodies and confine file paths to their base folder.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes percent escapes, so "a%2Fb" becomes "a/b". A plus sign turns into a space only when
// plus_space is set, which is done for queries and not for paths.
std::string url_decode(std::string_view s, bool plus_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two hexadecimal digits after the percent sign; otherwise it stays as ordinary text, as
    // in "100%".
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      // Skips the two digits; the loop's own increment passes the percent sign.
      i += 2;
    } else if (plus_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of a repeated key wins, and a key without "=" gets an empty value. "a=1&a=2&b"
// gives a = "1" and b = "".
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string k = url_decode(part.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1), true);
    if (!k.empty() && !out.count(k)) out[k] = v;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

HttpOut json_reply(const Json& v, int status) {
  HttpOut o;
  o.status = status;
  o.body = to_json(v);
  return o;
}

HttpOut empty_reply(int status) {
  HttpOut o;
  o.status = status;
  o.content_type = "text/plain; charset=utf-8";
  return o;
}

HttpOut text_reply(int status, std::string body) {
  HttpOut o;
  o.status = status;
  o.content_type = "text/plain; charset=utf-8";
  o.body = std::move(body);
  return o;
}

// Folder kinds of /view and /upload/image.
std::optional<fs::path> inside(const fs::path& base, const fs::path& p) {
  // weakly_canonical resolves links and ".." but accepts a path whose last parts do not exist yet,
  // which an upload target needs.
  auto b = fs::weakly_canonical(base);
  auto q = fs::weakly_canonical(p);
  auto bs = b.string();
  auto qs = q.string();
  // A shared prefix is not enough: with base "/r/input" the path "/r/input2/x" also begins with
  // it, but the next character is not a slash.
  if (qs == bs || (qs.size() > bs.size() && qs.compare(0, bs.size(), bs) == 0 && qs[bs.size()] == '/'))
    return q;
  return std::nullopt;
}

namespace {

std::string content_type_for(const fs::path& p) {
  std::string ext = p.extension().string();
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::map<std::string, std::string> types = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"},  {".mp4", "video/mp4"},
      {".webm", "video/webm"}, {".mov", "video/quicktime"}, {".json", "application/json"},
      {".txt", "text/plain"},  {".wav", "audio/wav"},  {".mp3", "audio/mpeg"}};
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// "host[:port]" -> (lowercased host, port or "").
std::pair<std::string, std::string> split_host_port(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string port;
  const auto close = s.rfind(']');
  const auto colon = s.rfind(':');
  // A colon separates a port only if it comes after a closing bracket. "[::1]:9000" gives "::1"
  // and "9000", while "[::1]" has no port.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    port = s.substr(colon + 1);
    s.resize(colon);
  }
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return {s, port};
}

}  // namespace

// The browser guard of a server without CORS: a cross-site fetch, or an Origin whose
// host differs from a loopback Host (ports compared when both carry one).
bool cross_origin(const HttpIn& in) {
  // Checked first, so a cross-site fetch is refused whatever its Host and Origin say.
  if (in.sec_fetch_site == "cross-site") return true;
  // Clients that are not browsers usually send no Origin and pass here.
  if (in.host.empty() || in.origin.empty()) return false;
  auto [host, host_port] = split_host_port(in.host);
  const bool loopback = host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
  if (!loopback) return false;
  std::string netloc = in.origin;
  if (auto scheme = netloc.find("://"); scheme != std::string::npos) netloc = netloc.substr(scheme + 3);
  if (auto slash = netloc.find('/'); slash != std::string::npos) netloc.resize(slash);
  if (auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
  auto [origin, origin_port] = split_host_port(netloc);
  if (origin.empty()) return false;
  if (host_port.empty() || origin_port.empty()) return host != origin;
  return host != origin || host_port != origin_port;
}

}  // namespace detail

using namespace detail;

namespace {

// One piece of a multipart form. upload tells files from plain fields by whether filename is set,
// even to an empty string.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

// Splits a form body into its parts. It does not throw on malformed input: it stops and returns
// the parts completed so far, or none if the content type has no boundary.
std::vector<Part> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<Part> parts;
  auto bpos = content_type.find("boundary=");
  if (bpos == std::string::npos) return parts;
  std::string boundary = content_type.substr(bpos + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  // The boundary may be given in quotes, which are not part of the delimiter in the body.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes right after the delimiter mark the end of the form.
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    size_t hend = body.find("\r\n\r\n", pos);
    if (hend == std::string::npos) break;
    std::string headers = body.substr(pos, hend - pos);
    size_t dstart = hend + 4;
    // The line break before the next delimiter belongs to the delimiter, not to the data, so file
    // bytes come back without an extra CRLF.
    size_t next = body.find("\r\n" + delim, dstart);
    // A part without a closing delimiter is dropped, so a body that was cut short yields no
    // partial file.
    if (next == std::string::npos) break;
    Part p;
    p.data = body.substr(dstart, next - dstart);
    // The lower-cased copy serves only to find the header. Both strings have the same length, so
    // the offset is valid in headers, where the values keep their case.
    std::string lower = headers;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto cd = lower.find("content-disposition:");
    if (cd != std::string::npos) {
      auto line_end = headers.find("\r\n", cd);
      std::string line = headers.substr(cd, line_end == std::string::npos ? std::string::npos : line_end - cd);
      auto field = [&](const std::string& key) -> std::optional<std::string> {
        // key="value" (not matching filename*= and not name inside filename).
        size_t at = 0;
        while ((at = line.find(key + "=\"", at)) != std::string::npos) {
          // Searching for name=" also hits the tail of filename="a.png"; the letter before it
          // gives that away, and the search goes on.
          if (at > 0 && line[at - 1] != ' ' && line[at - 1] != ';') {
            at += key.size();
            continue;
          }
          size_t vs = at + key.size() + 2;
          size_t ve = line.find('"', vs);
          if (ve == std::string::npos) return std::nullopt;
          return line.substr(vs, ve - vs);
        }
        return std::nullopt;
      };
      p.name = field("name").value_or("");
      p.filename = field("filename");
    }
    parts.push_back(std::move(p));
    // Steps over the line break to the delimiter itself, which the top of the loop then skips.
    pos = next + 2;
  }
  return parts;
}

// 8-4-4-4-12 lower-case hexadecimal digits: what a UUID's text form gives back unchanged.
bool canonical_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The hyphens follow groups of 8, 4, 4 and 4 digits: 8, then 8 + 1 + 4 = 13, then 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Handles one request from record to reply. The lock is held throughout, except where route
// releases it for file reads, so fault matching and the handlers see a consistent state.
HttpOut FakeEngine::Impl::http(const HttpIn& in) {
  std::unique_lock lk(mu);
  Request r;
  r.method = in.method;
  r.target = in.target;
  auto q = in.target.find('?');
  r.path = url_decode(in.target.substr(0, q), false);
  if (r.path.rfind("/api/", 0) == 0) r.path = r.path.substr(4);
  r.content_type = in.content_type;
  r.body = in.body;
  // The status is filled in at the end by index: the lock may be released in between, and other
  // requests may then have been appended.
  const size_t index = reqs.size();
  reqs.push_back(r);
  auto query = parse_query(q == std::string::npos ? "" : std::string_view(in.target).substr(q + 1));

  std::chrono::milliseconds delay{0};
  Cut cut = Cut::None;
  std::chrono::milliseconds trickle{0};
  bool endless = false;
  bool undeclared = false;
  bool unhandled = false;
  std::optional<HttpOut> forced;
  // A request marked as arrived starts at the end of the list, so no fault applies and it cannot
  // be held back a second time.
  for (auto it = in.arrived ? faults.end() : faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && it->method != in.method) continue;
    // a path ending in "*" matches every path it begins
    const bool prefix = !it->path.empty() && it->path.back() == '*';
    // "/history*" matches "/history" and "/history/abc"; without the star the paths must be equal.
    // An empty method or body_contains places no condition.
    if (prefix ? r.path.rfind(it->path.substr(0, it->path.size() - 1), 0) != 0 : it->path != r.path) continue;
    if (!it->body_contains.empty() && in.body.find(it->body_contains) == std::string::npos) continue;
    if (it->late) {
      // not here yet: nothing of it is seen until it comes
      HttpOut held;
      held.arrives_after = it->delay;
      // Removes the record added above. The lock has been held since, so the last entry is still
      // this request's.
      reqs.pop_back();
      // A positive count is used up and the fault removed at zero; a count that starts at zero or
      // below lasts. The iterator is invalid after the erase, so the function returns at once.
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return held;
    }
    delay = it->delay;
    trickle = it->trickle;
    endless = it->endless;
    undeclared = it->undeclared;
    // With a cut that comes before handling, the request is recorded but not routed, so it changes
    // no queue or history state.
    unhandled = it->cut != Cut::None && it->before;
    cut = unhandled && it->cut == Cut::Half ? Cut::Close : it->cut;  // unhandled: nothing to write
    if (it->status != 0 && !unhandled) {
      HttpOut o;
      o.status = it->status;
      o.body = it->body;
      o.content_type = it->content_type;
      // A forced answer replaces the route, so a prompt answered this way is not queued.
      forced = o;
    }
    // The fault's settings have been copied out by now, because erasing it invalidates the
    // iterator.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    break;
  }
  HttpOut out;
  if (unhandled) {
    out = empty_reply(0);
  } else if (cross_origin(in)) {
    out = empty_reply(403);
  } else if (forced) {
    out = *forced;
  } else {
    try {
      out = route(in, r.path, query, lk);
    } catch (const std::exception& e) {
      out = text_reply(500, std::string("500 Internal Server Error\n\nServer got itself in trouble: ") + e.what());
    }
  }
  // route releases the lock for /view, and reqs may only be touched while holding it.
  if (!lk.owns_lock()) lk.lock();
  reqs[index].status = out.status;
  // These settings only travel with the reply. A routed request has already taken effect, so a
  // prompt stays queued even if its answer is delayed or cut.
  out.delay = delay;
  out.cut = cut;
  out.trickle = trickle;
  out.endless = endless;
  out.undeclared = undeclared;
  return out;
}

// Throws for malformed JSON and for JSON that is not an object; http turns both into a 500 reply.
Json FakeEngine::Impl::parse_body_object(const HttpIn& in) {
  Json body = parse_json(in.body);  // a malformed body is a server error, as upstream
  if (!body.is_object()) throw TypeError("body is not an object");
  return body;
}

// Dispatches on the path, which has already been decoded and stripped of "/api". The caller holds
// mu through lk, and only the /view branch gives it up.
HttpOut FakeEngine::Impl::route(const HttpIn& in, const std::string& path,
                                 std::map<std::string, std::string>& query, std::unique_lock<std::mutex>& lk) {
  const bool get = in.method == "GET" || in.method == "HEAD";
  const bool post = in.method == "POST";
  // Gives a 405 reply when the method does not fit, else nothing, so a branch can return early on
  // it.
  auto known = [&](bool ok) -> std::optional<HttpOut> {
    if (!ok) return text_reply(405, "405: Method Not Allowed");
    return std::nullopt;
  };
  if (path == "/prompt") {
    if (get) {
      Json d = Json::object();
      d["exec_info"] = Json::object();
      d["exec_info"]["queue_remaining"] = queue_remaining_locked();
      return json_reply(d);
    }
    if (auto e = known(post)) return *e;
    return post_prompt(in);
  }
  if (path == "/queue") {
    if (get) {
      Json d = Json::object();
      d["queue_running"] = Json::array();
      if (running) d["queue_running"].push_back(running->as_array());
      d["queue_pending"] = Json::array();
      // Waiting prompts are listed in the order they are stored, not in the order of priority in
      // which the worker will take them.
      for (auto& it : pending) d["queue_pending"].push_back(it.as_array());
      return json_reply(d);
    }
    if (auto e = known(post)) return *e;
    Json body = parse_body_object(in);
    bool changed = false;
    // Only waiting prompts are removed; the running one goes on until it is interrupted.
    if (jbool(body, "clear")) {
      changed = !pending.empty();
      pending.clear();
    }
    if (body.contains("delete") && body["delete"].is_array()) {
      for (auto& id : body["delete"]) {
        if (!id.is_string()) continue;
        auto before = pending.size();
        std::erase_if(pending, [&](const Item& i) { return i.id == id.get<std::string>(); });
        changed = changed || pending.size() != before;
      }
    }
    // The status is sent only if something was removed, so deleting an unknown id causes no
    // broadcast.
    if (changed) {
      broadcast_status_locked();
      state_cv.notify_all();
    }
    return empty_reply();
  }
  if (path == "/interrupt") {
    if (auto e = known(post)) return *e;
    Json body;
    try {
      body = parse_json(in.body);
    } catch (...) {
      // An empty or malformed body counts as an empty object, which interrupts whatever is
      // running.
      body = Json::object();
    }
    if (body.is_object() && body.contains("prompt_id") && body["prompt_id"].is_string()) {
      // An id that is not the running prompt's has no effect; a waiting prompt is not removed by
      // it.
      if (running && running->id == body["prompt_id"].get<std::string>()) interrupt = true;
    } else if (running) {
      interrupt = true;
    }
    return empty_reply();
  }
  if (path == "/free") {
    if (auto e = known(post)) return *e;
    Json body = parse_body_object(in);
    if (jbool(body, "unload_models")) unload_pending = true;
    if (jbool(body, "free_memory")) free_pending = true;
    // Wakes an idle worker to act on the flags. During a run they wait until it is over.
    work_cv.notify_all();
    return empty_reply();
  }
  if (path == "/history") {
    if (post) {
      Json body = parse_body_object(in);
      if (jbool(body, "clear")) history = Json::object();
      if (body.contains("delete") && body["delete"].is_array())
        for (auto& id : body["delete"])
          if (id.is_string()) history.erase(id.get<std::string>());
      return empty_reply();
    }
    if (auto e = known(get)) return *e;
    int64_t max_items = -1, offset = 0;
    // A value that is not a number falls back to -1, which means no limit.
    if (query.count("max_items")) max_items = py::try_int(Json(query["max_items"])).value_or(-1);
    if (query.count("offset")) offset = std::max<int64_t>(0, py::try_int(Json(query["offset"])).value_or(0));
    const int64_t n = static_cast<int64_t>(history.size());
    int64_t start = 0, end = n;
    // With a limit, the offset counts back from the end: 10 entries, max_items 3 and offset 2 give
    // end 8 and start 5, so positions 5, 6 and 7. Without a limit it skips entries from the front.
    if (max_items >= 0) {
      end = std::max<int64_t>(0, n - offset);
      start = std::max<int64_t>(0, end - max_items);
    } else if (offset > 0) {
      start = std::min(n, offset);
    }
    Json d = Json::object();
    int64_t i = 0;
    for (auto& [id, entry] : history.items()) {
      if (i >= start && i < end) d[id] = entry;
      ++i;
    }
    return json_reply(d);
  }
  if (path.rfind("/history/", 0) == 0) {
    if (auto e = known(get)) return *e;
    std::string id = path.substr(9);
    Json d = Json::object();
    // An unknown id gives an empty object, not a 404.
    if (history.contains(id)) d[id] = history[id];
    return json_reply(d);
  }
  if (path == "/object_info") {
    if (auto e = known(get)) return *e;
    Json d = Json::object();
    for (auto& [cls, _] : nodes().items()) d[cls] = class_info_locked(cls);
    // Entries in described override the built-in classes: null hides a class, anything else
    // replaces or adds it. The single-class route follows the same rule.
    for (auto& [cls, def] : described.items()) {
      if (def.is_null()) d.erase(cls);
      else d[cls] = def;
    }
    return json_reply(d);
  }
  if (path.rfind("/object_info/", 0) == 0) {
    if (auto e = known(get)) return *e;
    std::string cls = path.substr(13);
    Json d = Json::object();
    if (described.contains(cls)) {
      if (!described[cls].is_null()) d[cls] = described[cls];
    } else if (nodes().contains(cls)) {
      d[cls] = class_info_locked(cls);
    }
    return json_reply(d);
  }
  if (path == "/system_stats") {
    if (auto e = known(get)) return *e;
    return json_reply(system_stats_locked());
  }
  if (path == "/view") {
    if (auto e = known(get)) return *e;
    lk.unlock();  // file reads need no state
    return view(query);
  }
  if (path == "/upload/image") {
    if (auto e = known(post)) return *e;
    return upload(in);
  }
  return text_reply(404, "404: Not Found");
}

Json FakeEngine::Impl::system_stats_locked() const {
  Json s = Json::object();
  s["os"] = "posix";
  s["ram_total"] = ram_total;
  s["ram_free"] = ram_free;
  s["comfyui_version"] = "0.3.40";
  s["python_version"] = "3.11.9 (main, Apr  6 2024, 17:59:24) [GCC 11.4.0]";
  s["pytorch_version"] = "2.7.1+cu126";
  s["embedded_python"] = false;
  // as ComfyUI started by its full path reports it
  s["argv"] = Json::array({(std::filesystem::absolute(root) / "main.py").string(), "--listen", "127.0.0.1"});
  Json devs = Json::array();
  for (auto& d : devices) {
    Json j = Json::object();
    j["name"] = d.name;
    j["type"] = d.type;
    // A device without an index is reported with null, which keeps the key present.
    j["index"] = d.index ? Json(*d.index) : Json();
    j["vram_total"] = d.vram_total;
    j["vram_free"] = d.vram_free;
    j["torch_vram_total"] = 0;
    j["torch_vram_free"] = 0;
    devs.push_back(j);
  }
  Json d = Json::object();
  d["system"] = s;
  d["devices"] = devs;
  return d;
}

// Checks a submitted prompt and queues it. The number is settled first, then come the tests for
// the prompt, its id and its contents; a failure gives a 400 reply and leaves the queue untouched.
// The caller holds mu.
HttpOut FakeEngine::Impl::post_prompt(const HttpIn& in) {
  Json body = parse_body_object(in);
  Json number;
  double prio;
  if (body.contains("number") && !body["number"].is_null()) {
    // A number from the client serves as priority directly and does not advance the counter.
    prio = py::to_float(body["number"]);
    number = prio;
  } else {
    // The counter moves on even if the prompt is rejected further down, so accepted prompts can
    // have gaps in their numbers.
    int64_t n = counter++;
    // A negated number sorts before the positive ones: with the counter at 5 the prompt gets -5,
    // and a later front request with -6 goes ahead of it.
    if (jbool(body, "front")) n = -n;
    number = n;
    prio = static_cast<double>(n);
  }
  if (!body.contains("prompt")) {
    Json d = Json::object();
    d["error"] = error_record("no_prompt", "No prompt provided", "No prompt provided", Json::object());
    d["node_errors"] = Json::object();
    return json_reply(d, 400);
  }
  // A client's id is taken as it stands, in the canonical UUID form only; absent or null, the
  // engine makes one.
  const Json& asked = jget(body, "prompt_id");
  if (!asked.is_null() && !(asked.is_string() && canonical_uuid(asked.get<std::string>()))) {
    Json d = Json::object();
    d["error"] = error_record("invalid_prompt_id", "prompt_id must be a valid UUID",
                              "prompt_id must be a UUID string in canonical lowercase hyphenated form; omit it to let "
                              "the server generate one",
                              Json::object());
    d["node_errors"] = Json::object();
    return json_reply(d, 400);
  }
  Validation v = validate_locked(body["prompt"]);
  if (!v.ok) {
    Json d = Json::object();
    d["error"] = v.error;
    d["node_errors"] = v.node_errors;
    return json_reply(d, 400);
  }
  Item it;
  it.number = number;
  it.prio = prio;
  // Breaks ties between equal priorities, so that the earlier submission runs first.
  it.seq = seq++;
  it.id = asked.is_null() ? uuid4() : asked.get<std::string>();
  it.prompt = body["prompt"];
  it.extra = body.contains("extra_data") && body["extra_data"].is_object() ? body["extra_data"] : Json::object();
  // A client_id at the top level replaces one inside extra_data. The worker reads it from extra to
  // decide who receives the run's messages.
  if (body.contains("client_id") && body["client_id"].is_string()) it.extra["client_id"] = body["client_id"];
  // The two credentials are removed before the item is stored, so they are not kept with the
  // queued prompt.
  it.extra.erase("auth_token_comfy_org");
  it.extra.erase("api_key_comfy_org");
  it.extra["create_time"] = now_ms();
  it.outputs = v.outputs;
  if (forget_prompts > 0) {
    --forget_prompts;  // answered as taken, but never queued
  } else {
    pending.push_back(it);
    broadcast_status_locked();
    // The worker cannot look at the queue until this request releases mu, so it finds the item
    // complete.
    work_cv.notify_all();
  }
  Json d = Json::object();
  d["prompt_id"] = it.id;
  d["number"] = number;
  d["node_errors"] = v.node_errors;
  return json_reply(d);
}

// An empty path stands for an unknown type. view answers that with 400, while upload throws, which
// becomes a 500.
fs::path FakeEngine::Impl::base_for(const std::string& type) const {
  if (type == "output") return output;
  if (type == "input") return input;
  if (type == "temp") return temp;
  return {};
}

HttpOut FakeEngine::Impl::view(std::map<std::string, std::string>& query) {
  if (!query.count("filename") || query["filename"].empty()) return empty_reply(404);
  std::string filename = query["filename"];
  std::string type = query.count("type") && !query["type"].empty() ? query["type"] : "output";
  // A suffix on the name overrides the type parameter: "a.png [temp]" is looked up as "a.png" in
  // temp. The name must be longer than the suffix, so something is left for the front() test
  // below.
  for (std::string t : {"output", "input", "temp"}) {
    std::string ann = " [" + t + "]";
    if (filename.size() > ann.size() && filename.compare(filename.size() - ann.size(), ann.size(), ann) == 0) {
      filename.resize(filename.size() - ann.size());
      type = t;
    }
  }
  // The test for ".." is on plain text, so a name such as "a..b.png" is refused too.
  if (filename.front() == '/' || filename.find("..") != std::string::npos) return empty_reply(400);
  fs::path base = base_for(type);
  if (base.empty()) return empty_reply(400);
  fs::path dir = base;
  if (query.count("subfolder") && !query["subfolder"].empty()) {
    // Appending an absolute path replaces the base altogether, so the result has to be checked
    // against the base again.
    auto in = inside(base, base / query["subfolder"]);
    if (!in) return empty_reply(403);
    dir = *in;
  }
  fs::path file = dir / filename;
  std::error_code ec;
  // The error code keeps a missing file from throwing. The second test resolves links, so a link
  // that leads out of the folder is answered like a missing file.
  if (!fs::is_regular_file(file, ec) || !inside(base, file)) return empty_reply(404);
  HttpOut o;
  o.body = read_file(file);
  o.content_type = content_type_for(file);
  o.headers.emplace_back("Content-Disposition", "filename=\"" + file.filename().string() + "\"");
  return o;
}

// Stores an uploaded file and answers with the name it was stored under. The caller holds mu
// throughout, so two uploads cannot settle on the same free name.
HttpOut FakeEngine::Impl::upload(const HttpIn& in) {
  auto parts = parse_multipart(in.content_type, in.body);
  const Part* image = nullptr;
  std::map<std::string, std::string> fields;
  for (auto& p : parts) {
    // The first part named image is the file. Other parts with a filename are ignored, and a
    // repeated plain field keeps its last value.
    if (p.name == "image" && !image) image = &p;
    else if (!p.filename) fields[p.name] = p.data;
  }
  if (!image || !image->filename || image->filename->empty()) return empty_reply(400);
  // Reading a missing field creates it empty, which counts as no here.
  const bool overwrite = fields["overwrite"] == "true" || fields["overwrite"] == "1";
  std::string type = fields.count("type") && !fields["type"].empty() ? fields["type"] : "input";
  fs::path base = base_for(type);
  if (base.empty()) throw KeyError("unknown upload type " + type);
  std::string subfolder = fields["subfolder"];
  auto dir = inside(base, base / subfolder);
  if (!dir) return empty_reply(400);
  std::string filename = *image->filename;
  auto target = inside(*dir, *dir / filename);
  // A name such as "." resolves to the folder itself and is refused, as is one that leads out of
  // it.
  if (!target || *target == fs::weakly_canonical(*dir)) return empty_reply(400);
  // The name may contain folders of its own, which are created here.
  fs::create_directories(target->parent_path());
  fs::path file = *target;
  // Without overwrite an existing file is left as it is. If "cat.png" is taken by other content,
  // "cat (1).png" and then "cat (2).png" are tried; a folder in the name is kept in front.
  if (!overwrite) {
    const fs::path p(filename);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    const std::string prefix = p.has_parent_path() ? p.parent_path().string() + "/" : "";
    int i = 1;
    bool duplicate = false;
    while (fs::exists(file)) {
      // Equal content under a tried name ends the search: nothing is written, and the reply names
      // the file already there.
      if (read_file(file) == image->data) {
        duplicate = true;
        break;
      }
      filename = prefix + stem + " (" + std::to_string(i++) + ")" + ext;
      file = *dir / filename;
    }
    if (!duplicate) write_file(file, image->data);
  } else {
    write_file(file, image->data);
  }
  Json d = Json::object();
  // This can differ from the name the client sent, so the client has to refer to the file by this
  // one.
  d["name"] = filename;
  d["subfolder"] = subfolder;
  d["type"] = type;
  return json_reply(d);
}

}  // namespace orvane::fake
