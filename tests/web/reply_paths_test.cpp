// Replies name the files of the program's folder from it: JSON texts in each of the forms a
// reply writes a path in, page addresses, and the pieces of event streams (pulled or polled).
#include <gtest/gtest.h>

#include <deque>

#include "base/json.h"
#include "base/url.h"
#include "web/reply_paths.h"

using namespace orvane;
using namespace orvane::web;

namespace {

// The folder name holds a space and Chinese characters, so its raw spelling and its
// percent-encoded spelling in an address differ. A plain search for the folder text would miss the
// second one.
const std::filesystem::path kFolder = "/srv/程序 目录";

class Pieces : public StreamBody {
 public:
  explicit Pieces(std::deque<std::string> p) : pieces_(std::move(p)) {}
  // Hands out the pieces in order and nullopt once they run out, which ends the stream. The front
  // is copied before pop_front, because popping destroys the element.
  std::optional<std::string> next() override {
    if (pieces_.empty()) return std::nullopt;
    std::string p = pieces_.front();
    pieces_.pop_front();
    return p;
  }

 private:
  std::deque<std::string> pieces_;
};

class PolledPieces : public AsyncStreamBody {
 public:
  explicit PolledPieces(std::deque<std::string> p) : pieces_(std::move(p)) {}
  // Answers Piece while pieces are left and End afterwards. No third answer comes from here, so a
  // loop that stops at the first answer other than Piece has read the whole stream.
  Poll poll(std::string& piece, bool) override {
    if (pieces_.empty()) return Poll::End;
    piece = pieces_.front();
    pieces_.pop_front();
    return Poll::Piece;
  }
  // The callback can be dropped because poll has an answer ready at every call, so nobody waits to
  // be woken.
  void set_wake(std::function<void()>) override {}
  std::optional<std::string> next() override {
    return next_polled([] { return true; });
  }

 private:
  std::deque<std::string> pieces_;
};

const std::string kFile = "/srv/程序 目录/projects/p1/a.png";

TEST(ReplyPaths, JsonTextsAndAddressesNameTheFileFromTheFolder) {
  // Four places a path can stand: as the whole value, quoted inside an address, after other words,
  // and in a folder whose name merely starts with the same characters. The last must fail to
  // match, so the comparison has to end at a path separator.
  const Json record = {{"media_path", kFile},
                       {"media_url", "/api/asset_file?path=" + url_quote(kFile, "/")},
                       {"error", "文件不存在: " + kFile},
                       {"other", "/srv/程序 目录外/x.png"}};
  Reply r = json_reply(record);
  name_inside(r, kFolder);
  const Json back = parse_json(r.body);
  EXPECT_EQ(back["media_path"], "projects/p1/a.png");
  EXPECT_EQ(back["media_url"], "/api/asset_file?path=projects/p1/a.png");
  EXPECT_EQ(back["error"], "文件不存在: projects/p1/a.png");
  // a folder beside it whose name begins the same stays as it is
  EXPECT_EQ(back["other"], "/srv/程序 目录外/x.png");

  // Only the kind of reply differs here: an HTML body with the same path comes back untouched.
  Reply page = html_reply("<p>" + kFile + "</p>");
  name_inside(page, kFolder);
  EXPECT_EQ(page.body, "<p>" + kFile + "</p>");
}

TEST(ReplyPaths, EachPieceOfAnEventStreamIsNamedAsWell) {
  // The plain event holds no path and travels ahead of the other, which shows that pieces without
  // a match pass through.
  const std::string event = "data: " + dump_stream(Json{{"type", "result"}, {"path", kFile}}) + "\n\n";
  const std::string plain = "data: " + dump_stream(Json{{"type", "status"}, {"message", "进行中"}}) + "\n\n";
  for (const bool polled : {false, true}) {
    SCOPED_TRACE(polled ? "polled" : "pulled");
    Reply r;
    r.content_type = "text/event-stream";
    if (polled)
      r.stream = std::make_shared<PolledPieces>(std::deque<std::string>{plain, event});
    else
      r.stream = std::make_shared<Pieces>(std::deque<std::string>{plain, event});
    name_inside(r, kFolder);
    // a polled body stays one the connection can poll
    EXPECT_EQ(std::dynamic_pointer_cast<AsyncStreamBody>(r.stream) != nullptr, polled);
    std::string all;
    if (polled) {
      auto async = std::dynamic_pointer_cast<AsyncStreamBody>(r.stream);
      std::string piece;
      while (async->poll(piece, false) == AsyncStreamBody::Poll::Piece) all += piece;
    } else {
      while (auto piece = r.stream->next()) all += *piece;
    }
    EXPECT_EQ(all.find("/srv/"), std::string::npos) << all;
    EXPECT_NE(all.find("\"path\": \"projects/p1/a.png\""), std::string::npos) << all;
    EXPECT_NE(all.find("进行中"), std::string::npos) << all;
  }
}

}  // namespace
