#include "web/reply_paths.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/url.h"

namespace orvane::web {

namespace {

void replace_all(std::string& body, const std::string& part, const std::string& with) {
  if (part.empty()) return;
  size_t at = body.find(part);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(body.size());
  size_t from = 0;
  while (at != std::string::npos) {
    out.append(body, from, at - from);
    out += with;
    from = at + part.size();
    at = body.find(part, from);
  }
  out.append(body, from, std::string::npos);
  body = std::move(out);
}

// The folder's text as a JSON reply writes it, quotes aside.
std::string as_written(const std::string& text) {
  std::string quoted = dump_reply(Json(text));
  while (!quoted.empty() && (quoted.back() == '\n' || quoted.back() == '"')) quoted.pop_back();
  if (!quoted.empty() && quoted.front() == '"') quoted.erase(0, 1);
  return quoted;
}

// An event stream whose pieces name the folder's files from it.
class NamedStream : public StreamBody {
 public:
  NamedStream(std::shared_ptr<StreamBody> inner, std::filesystem::path folder)
      : inner_(std::move(inner)), folder_(std::move(folder)) {}
  std::optional<std::string> next() override {
    std::optional<std::string> piece = inner_->next();
    if (piece) *piece = named_inside(std::move(*piece), folder_);
    return piece;
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<StreamBody> inner_;
  std::filesystem::path folder_;
};

class NamedAsyncStream : public AsyncStreamBody {
 public:
  NamedAsyncStream(std::shared_ptr<AsyncStreamBody> inner, std::filesystem::path folder)
      : inner_(std::move(inner)), folder_(std::move(folder)) {}
  std::optional<std::string> next() override {
    std::optional<std::string> piece = inner_->next();
    if (piece) *piece = named_inside(std::move(*piece), folder_);
    return piece;
  }
  void close() override { inner_->close(); }
  Poll poll(std::string& piece, bool idle_tick) override {
    const Poll p = inner_->poll(piece, idle_tick);
    if (p == Poll::Piece) piece = named_inside(std::move(piece), folder_);
    return p;
  }
  std::chrono::milliseconds pending_wait() const override { return inner_->pending_wait(); }
  void set_wake(std::function<void()> wake) override { inner_->set_wake(std::move(wake)); }
  bool over_limit() const override { return inner_->over_limit(); }

 private:
  std::shared_ptr<AsyncStreamBody> inner_;
  std::filesystem::path folder_;
};

}  // namespace

void name_inside(Reply& reply, const std::filesystem::path& folder) {
  if (reply.file || folder.empty()) return;
  if (reply.stream) {
    if (reply.content_type.rfind("text/event-stream", 0) != 0) return;
    if (auto async = std::dynamic_pointer_cast<AsyncStreamBody>(reply.stream))
      reply.stream = std::make_shared<NamedAsyncStream>(std::move(async), folder);
    else
      reply.stream = std::make_shared<NamedStream>(std::move(reply.stream), folder);
    return;
  }
  if (reply.content_type.rfind("application/json", 0) != 0) return;
  reply.body = named_inside(std::move(reply.body), folder);
}

std::string named_inside(std::string text, const std::filesystem::path& folder) {
  if (folder.empty()) return text;
  std::vector<std::string> forms;
  std::error_code ec;
  for (const std::filesystem::path& f :
       {std::filesystem::absolute(folder, ec).lexically_normal(), std::filesystem::weakly_canonical(folder, ec)}) {
    std::string text = path_str(f);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() <= 1) continue;
    text += "/";
    forms.push_back(text);
  }
  for (const std::string& form : forms) {
    replace_all(text, "path=" + url_quote(form, "/"), "path=");
    replace_all(text, as_written(form), "");
    replace_all(text, dumps(Json(form)).substr(1, dumps(Json(form)).size() - 2), "");
  }
  return text;
}

}  // namespace orvane::web
