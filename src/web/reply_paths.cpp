/*
 * Takes a folder's absolute path out of outgoing replies. The InsideNames constructor works out
 * the spellings to look for once, and its call operator replaces them in a text. name_inside()
 * applies that to a JSON body at once, or puts a wrapper around an event stream that rewrites each
 * piece as it is pulled or polled. The wrapper shares ownership of the inner stream and of the
 * names, so both live as long as the reply streams.
 */
#include "web/reply_paths.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/url.h"
#include "base/utf8.h"

namespace orvane::web {

namespace {

// In place; a body without the part is left untouched (no copy).
void replace_all(std::string& body, const std::string& part, const std::string& with) {
  if (!part.empty() && body.find(part) != std::string::npos) body = utf8::replace(body, part, with);
}

// The folder's text as a JSON reply writes it, quotes aside.
std::string as_written(const std::string& text) {
  // The constructor passes text ending in "/", so popping the closing quote and line end stops
  // before the text itself.
  std::string quoted = dump_reply(Json(text));
  while (!quoted.empty() && (quoted.back() == '\n' || quoted.back() == '"')) quoted.pop_back();
  if (!quoted.empty() && quoted.front() == '"') quoted.erase(0, 1);
  return quoted;
}

// An event stream whose pieces name the folder's files from it (`Body`: blocking or asynchronous).
template <class Body>
class Named : public Body {
 public:
  Named(std::shared_ptr<Body> inner, std::shared_ptr<const InsideNames> names)
      : inner_(std::move(inner)), names_(std::move(names)) {}
  std::optional<std::string> next() override {
    std::optional<std::string> piece = inner_->next();
    if (piece) *piece = (*names_)(std::move(*piece));
    return piece;
  }
  void close() override { inner_->close(); }

 protected:
  std::shared_ptr<Body> inner_;
  std::shared_ptr<const InsideNames> names_;
};

using NamedStream = Named<StreamBody>;

// Waiting, waking and limits belong to the inner stream, so those calls go straight through;
// without set_wake() the inner stream would never receive the callback.
class NamedAsyncStream : public Named<AsyncStreamBody> {
 public:
  using Named::Named;
  Poll poll(std::string& piece, bool idle_tick) override {
    const Poll p = inner_->poll(piece, idle_tick);
    if (p == Poll::Piece) piece = (*names_)(std::move(piece));
    return p;
  }
  std::chrono::milliseconds pending_wait() const override { return inner_->pending_wait(); }
  void set_wake(std::function<void()> wake) override { inner_->set_wake(std::move(wake)); }
  bool over_limit() const override { return inner_->over_limit(); }
};

}  // namespace

InsideNames::InsideNames(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  // The two forms differ when the folder is reached through a symbolic link: the first keeps the
  // link's name, the second resolves it.
  for (const std::filesystem::path& f :
       {std::filesystem::absolute(folder, ec).lexically_normal(), std::filesystem::weakly_canonical(folder, ec)}) {
    std::string form = path_str(f);
    while (form.size() > 1 && form.back() == '/') form.pop_back();
    // An empty form or the root "/" is skipped, since replacing "/" would strip every slash from
    // the reply.
    if (form.size() <= 1) continue;
    // The closing slash keeps "/data/a" from matching inside "/data/ab/x".
    form += "/";
    const std::string escaped = dumps(Json(form));
    // For "/data/p 1" the address form turns "path=/data/p%201/x.png" into "path=x.png". Spellings
    // that coincide are kept once.
    for (std::pair<std::string, std::string> part :
         {std::pair<std::string, std::string>{"path=" + url_quote(form, "/"), "path="}, {as_written(form), ""},
          {escaped.substr(1, escaped.size() - 2), ""}})
      if (!part.first.empty() && std::find(parts_.begin(), parts_.end(), part) == parts_.end())
        parts_.push_back(std::move(part));
  }
}

std::string InsideNames::operator()(std::string text) const {
  for (const auto& [part, with] : parts_) replace_all(text, part, with);
  return text;
}

void name_inside(Reply& reply, std::shared_ptr<const InsideNames> names) {
  if (reply.file || !names) return;
  if (reply.stream) {
    if (reply.content_type.rfind("text/event-stream", 0) != 0) return;
    // The asynchronous case is tested first, because a plain NamedStream would hide poll() from a
    // caller looking for an AsyncStreamBody.
    if (auto async = std::dynamic_pointer_cast<AsyncStreamBody>(reply.stream))
      reply.stream = std::make_shared<NamedAsyncStream>(std::move(async), std::move(names));
    else
      reply.stream = std::make_shared<NamedStream>(std::move(reply.stream), std::move(names));
    return;
  }
  // A prefix test, so a type followed by "; charset=utf-8" still counts.
  if (reply.content_type.rfind("application/json", 0) != 0) return;
  reply.body = (*names)(std::move(reply.body));
}

void name_inside(Reply& reply, const std::filesystem::path& folder) {
  if (!folder.empty()) name_inside(reply, std::make_shared<const InsideNames>(folder));
}

}  // namespace orvane::web
