// The asset library against the engine stand-in over loopback: downloads of /view outputs
// (replacement, failures that keep the earlier file, refused addresses, limits) and owner
// recognition through the real engine client with scripted model answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "engine/comfyui_client.h"
#include "engine/llm_runner.h"
#include "fake_engine/fake_engine.h"
#include "asset_library_fake.h"
#include "production/assets/asset_library.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using namespace std::chrono_literals;
using namespace orvane::engine;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

// One scripted HTTP answer per connection: the bytes are sent once the request head has
// arrived, then the connection is held open for `hold` before it is closed.
class RawServer {
 public:
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. The socket already listens before the thread starts, so a client may connect as soon as
  // the constructor returns.
  RawServer(std::string reply, std::chrono::milliseconds hold) : reply_(std::move(reply)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, because serve() still polls fd_ until it
  // sees stop_.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to its check of stop_ when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string head;
      char buf[1024];
      // Reads up to the blank line that ends the request head. Two seconds of silence or a closed
      // peer ends the reading too, and the reply is sent all the same.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      // Waits in steps of 20 ms, so the destructor does not have to sit out a hold of three
      // seconds.
      for (auto waited = 0ms; waited < hold_ && !stop_; waited += 20ms) std::this_thread::sleep_for(20ms);
      ::close(c);
    }
  }

  std::string reply_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class AssetDownload : public ::testing::Test {
 protected:
  AssetDownload() {
    fake::Options o;
    o.root = tmp.path / "engine";
    engine = std::make_unique<fake::FakeEngine>(o);
    base = engine->base_url();
    fs::create_directories(tmp.path / "projects" / "P");  // the project the downloads are for
    build({});
  }
  // Real PNG bytes of that size.
  static std::string png(int w, int h) {
    cv::Mat m(h, w, CV_8UC3);
    // The seed comes from the size (20 x 20 gives 20020), so a second call with the same size
    // returns the same bytes. Tests compare a stored file with a fresh png(20, 20) instead of
    // keeping the first one.
    cv::RNG rng(static_cast<uint64_t>(w) * 1000 + static_cast<uint64_t>(h));
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);  // noise: the file is as large as its pixels
    std::vector<uchar> out;
    cv::imencode(".png", m, out);
    return std::string(out.begin(), out.end());
  }
  void build(engine::FetchLimits limits) {
    testing_library::LibraryEngineScript e;
    // Reads the fixture's base at call time. A test that assigns base to a RawServer address makes
    // that server the engine in the library's eyes; without this its URLs would be refused as
    // foreign.
    e.base_url = [this] { return base; };
    // The old library goes first, since it was given a raw pointer to the engine object replaced
    // on the next line. The folders stay, so files of earlier downloads survive a rebuild with
    // other limits.
    lib.reset();
    lib_engine = std::make_unique<testing_library::ScriptedLibraryEngine>(e);
    lib = std::make_unique<AssetLibrary>(tmp.path / "projects", tmp.path / "assets", lib_engine.get(), limits);
  }
  // Puts a file where the engine serves it and returns its /view address. The body need not fit
  // the extension, which the tests use to pass text off as a clip or an image.
  std::string output(const std::string& name, const std::string& body) {
    spit(engine->output_dir() / name, body);
    return engine->base_url() + "/view?filename=" + name + "&subfolder=&type=output";
  }
  // Files in a pipeline folder, temporary ones included.
  std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    // With the error code a missing folder gives an empty list instead of an exception; tests poll
    // a folder that may not exist yet.
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) out.push_back(f.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: lib before the lib_engine it points to, and the
  // temporary folder last, after the engine that works inside it.
  TempFolder tmp{"asset_download"};
  std::unique_ptr<fake::FakeEngine> engine;
  std::string base;
  std::unique_ptr<testing_library::ScriptedLibraryEngine> lib_engine;
  std::unique_ptr<AssetLibrary> lib;
};

TEST_F(AssetDownload, SecondDownloadReplacesTheFirst) {
  const fs::path dir = tmp.path / "assets" / "P" / "pipeline" / "scene_image";
  const std::string big = png(900, 700);
  // 900 x 700 x 3 = 1,890,000 bytes of noise hardly compress, so the body is far beyond the 24,576
  // bytes asked for here.
  ASSERT_GT(big.size(), 3u * 8192);
  SavedMedia first = lib->save_media_from_url("P", "Aabc", output("a.png", big), "image", "scene_image");
  ASSERT_TRUE(first.path) << first.error.value_or("");
  EXPECT_FALSE(first.error);
  EXPECT_EQ(*first.path, path_str(dir / "Aabc.png"));
  EXPECT_EQ(slurp(dir / "Aabc.png"), big);

  // The second image is much smaller than the first, so bytes left over from the first would show
  // in the comparison.
  SavedMedia second = lib->save_media_from_url("P", "Aabc", output("b.png", png(40, 30)), "image", "scene_image");
  ASSERT_TRUE(second.path);
  EXPECT_EQ(slurp(dir / "Aabc.png"), png(40, 30));
  // The listing includes temporaries, so this also shows that neither download left one behind.
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"Aabc.png"});

  // What is no clip is not kept as one, and its folder goes again.
  SavedMedia clip = lib->save_media_from_url("P", "Avid", output("c.mp4", "clip"), "video", "storyboard_video");
  EXPECT_FALSE(clip.path);
  EXPECT_EQ(clip.error.value_or(""), "ComfyUI 返回的不是视频（文本），未保存");
  EXPECT_FALSE(fs::exists(tmp.path / "assets" / "P" / "pipeline" / "storyboard_video"));
  // An empty project id leads to "global" and a missing kind to a folder named "pipeline", hence
  // the name twice in the path. The PNG is stored as .png although the call says "VIDEO".
  SavedMedia nokind = lib->save_media_from_url("", "Ax", output("d.png", png(8, 8)), "VIDEO");
  EXPECT_EQ(nokind.path, path_str(tmp.path / "assets" / "global" / "pipeline" / "pipeline" / "Ax.png"));
}

TEST_F(AssetDownload, FailuresKeepTheEarlierFile) {
  const fs::path dir = tmp.path / "assets" / "P" / "pipeline" / "scene_image";
  ASSERT_TRUE(lib->save_media_from_url("P", "Aabc", output("a.png", png(20, 20)), "image", "scene_image").path);

  SavedMedia missing = lib->save_media_from_url("P", "Aabc", engine->base_url() + "/view?filename=none.png&type=output",
                                                "image", "scene_image");
  EXPECT_FALSE(missing.path);
  ASSERT_TRUE(missing.error);
  // The HTTP status has to appear in the error text, so that the user can tell a missing output
  // from a dead engine.
  EXPECT_NE(missing.error->find("404"), std::string::npos) << *missing.error;
  SavedMedia fresh = lib->save_media_from_url("P", "Anew", engine->base_url() + "/view?filename=none.png", "image",
                                              "scene_image");
  EXPECT_FALSE(fresh.path);

  // A reply that does not come within the time-out.
  build({0.5, uint64_t{4} << 30});
  fake::HttpFault stall;
  stall.path = "/view";
  stall.status = 0;
  // Three seconds against a time-out of half a second: the download has to give up long before the
  // answer comes.
  stall.delay = 3000ms;
  engine->add_http_fault(stall);
  SavedMedia slow = lib->save_media_from_url("P", "Aabc", output("b.png", png(30, 30)), "image", "scene_image");
  EXPECT_FALSE(slow.path);
  ASSERT_TRUE(slow.error);
  EXPECT_NE(slow.error->find("read timeout=0.5"), std::string::npos) << *slow.error;

  // A body over the limit.
  build({5, 1000});
  // 5000 bytes against a limit of 1000.
  SavedMedia big = lib->save_media_from_url("P", "Aabc", output("c.png", std::string(5000, 'y')), "image", "scene_image");
  EXPECT_FALSE(big.path);
  EXPECT_NE(big.error.value_or("").find("上限"), std::string::npos);

  // After a 404, a time-out and an oversized body the first image is still there byte for byte,
  // and neither a temporary nor a file for "Anew" lies beside it.
  EXPECT_EQ(slurp(dir / "Aabc.png"), png(20, 20));
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"Aabc.png"});
}

TEST_F(AssetDownload, StallInTheMiddleOfTheBodyKeepsTheEarlierFile) {
  const fs::path dir = tmp.path / "assets" / "P" / "pipeline" / "scene_image";
  ASSERT_TRUE(lib->save_media_from_url("P", "Aabc", output("a.png", png(20, 20)), "image", "scene_image").path);
  // Announces 100000 bytes, sends 20000 and then holds the connection for three seconds. The head
  // and the first part arrive in time; it is the rest of the body that runs into the half-second
  // limit.
  RawServer half("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n" +
                     std::string(20000, 'z'),
                 3000ms);
  base = half.base_url();
  build({0.5, uint64_t{4} << 30});
  SavedMedia r = lib->save_media_from_url("P", "Aabc", half.base_url() + "/view?filename=a.png", "image", "scene_image");
  EXPECT_FALSE(r.path);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(slurp(dir / "Aabc.png"), png(20, 20));
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"Aabc.png"});
}

// A download cut off by the end of the program leaves its temporary under the one name form
// that the start-up sweep removes.
TEST_F(AssetDownload, ADownloadCutOffLeavesOnlyWhatTheNextStartRemoves) {
  const fs::path dir = tmp.path / "assets" / "P" / "pipeline" / "scene_image";
  RawServer half("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n" +
                     std::string(20000, 'z'),
                 3000ms);
  base = half.base_url();
  // The longer time-out of 1.5 s keeps the half-finished download on disk long enough for the loop
  // below to see its temporary.
  build({1.5, uint64_t{4} << 30});
  std::thread download(
      [&] { lib->save_media_from_url("P", "Aabc", half.base_url() + "/view?filename=a.png", "image", "scene_image"); });
  std::vector<std::string> during;
  // Looks up to 200 times, 10 ms apart, and stops at the first sight of a file. The name is taken
  // from the running download, so the test does not depend on how temporaries are named.
  for (int i = 0; i < 200 && during.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    during = files_in(dir);
  }
  download.join();
  ASSERT_EQ(during.size(), 1u);
  // what a kill in the middle leaves behind (the failed download took its empty folder away)
  fs::create_directories(dir);
  spit(dir / during[0], std::string(20000, 'z'));
  EXPECT_TRUE(is_write_temporary(during[0])) << during[0];
  // The sweep starts at the root of all assets, so it has to find the temporary three folders
  // further down and count exactly that one.
  EXPECT_EQ(remove_write_temporaries(tmp.path / "assets"), 1u);
  EXPECT_TRUE(files_in(dir).empty());
}

TEST_F(AssetDownload, RedirectsAreNotFollowed) {
  RawServer redirect("HTTP/1.1 302 Found\r\nLocation: " + engine->base_url() +
                         "/view?filename=a.png\r\nContent-Length: 5\r\n\r\nmoved",
                     0ms);
  // The target exists on the engine. A redirect that was followed would therefore succeed and show
  // up in the engine's request list checked below.
  output("a.png", "target");
  base = redirect.base_url();
  SavedMedia r = lib->save_media_from_url("P", "Aabc", redirect.base_url() + "/view?filename=a.png", "image", "scene_image");
  EXPECT_FALSE(r.path);
  EXPECT_NE(r.error.value_or("").find("302"), std::string::npos);
  EXPECT_TRUE(engine->requests_to("/view").empty());
  EXPECT_FALSE(fs::exists(tmp.path / "assets" / "P" / "pipeline" / "scene_image" / "Aabc.png"));
}

TEST_F(AssetDownload, OnlyTheEngineAddressIsFetched) {
  RawServer other("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil", 0ms);
  const std::string port = std::to_string(engine->port());
  const std::string foreign[] = {
      other.base_url() + "/view?filename=a.png",
      "http://localhost:" + port + "/view?filename=a.png",  // another name for the host is another host
      "https://127.0.0.1:" + port + "/view?filename=a.png",
      "http://127.0.0.1:" + port + "@" + other.base_url().substr(7) + "/view",
      "file:///etc/passwd",
      "ftp://127.0.0.1:" + port + "/view",
      "http://127.0.0.1:" + port + "/view?filename=a b.png",
  };
  for (const auto& url : foreign) {
    SCOPED_TRACE(url);
    SavedMedia r = lib->save_media_from_url("P", "Aabc", url, "image", "scene_image");
    EXPECT_FALSE(r.path);
    EXPECT_NE(r.error.value_or("").find("拒绝下载"), std::string::npos);
  }
  // Neither server has seen a request, so the refusal comes before a connection is made and not
  // from the answer.
  EXPECT_EQ(other.connections(), 0);
  EXPECT_TRUE(engine->requests().empty());

  // Unsafe names are refused before anything is made.
  EXPECT_THROW(lib->save_media_from_url("P", "../x", output("a.png", "a"), "image"), ValueError);
  EXPECT_THROW(lib->save_media_from_url("P", "Aabc", output("a.png", "a"), "image", "../k"), ValueError);
  // The folder is missing after the refused addresses as well as after the bad names: a refused
  // call leaves nothing on disk.
  EXPECT_FALSE(fs::exists(tmp.path / "assets" / "P"));
}

TEST_F(AssetDownload, EngineOffline) {
  const std::string url = output("a.png", "a");
  engine->go_offline();
  SavedMedia r = lib->save_media_from_url("P", "Aabc", url, "image", "scene_image");
  EXPECT_FALSE(r.path);
  // A dead engine is reported in the result, like other failed downloads, and not thrown.
  EXPECT_TRUE(r.error);
}

// --- owner recognition through the engine client ---------------------------------------

class AssetRecognition : public ::testing::Test {
 protected:
  AssetRecognition() {
    fake::Options o;
    o.root = tmp.path / "engine";
    engine = std::make_unique<fake::FakeEngine>(o);
    client = std::make_unique<ComfyUIClient>(engine->base_url(), engine->ws_url());
    llm = std::make_unique<LlmRunner>(*client);
    testing_library::LibraryEngineScript e;
    e.ensure_running = [this] { return client->is_running(); };
    // The question runs from the library through the scripted engine to LlmRunner, then over the
    // real client to the fake engine. Three settings are copied; other fields of the arguments
    // keep their defaults.
    e.run_llm_vision = [this](const VisionRequest& r) {
      LlmVisionArgs a;
      a.system_prompt = r.system_prompt;
      a.max_tokens = r.max_tokens;
      a.temperature = r.temperature;
      return llm->run_llm_vision(r.image_path, r.custom_prompt, a);
    };
    e.base_url = [this] { return client->base_url(); };
    lib_engine = std::make_unique<testing_library::ScriptedLibraryEngine>(e);
    lib = std::make_unique<AssetLibrary>(tmp.path / "projects", tmp.path / "assets", lib_engine.get());
    image = tmp.path / "face.png";
    // The file is no real PNG: the answers are scripted, so nothing here depends on the picture
    // itself.
    spit(image, "png bytes");
  }

  TempFolder tmp{"asset_recognition"};
  std::unique_ptr<fake::FakeEngine> engine;
  std::unique_ptr<ComfyUIClient> client;
  std::unique_ptr<LlmRunner> llm;
  std::unique_ptr<testing_library::ScriptedLibraryEngine> lib_engine;
  std::unique_ptr<AssetLibrary> lib;
  fs::path image;
};

TEST_F(AssetRecognition, ScriptedAnswers) {
  // Used up in order, one per call: JSON in a code fence, prose without JSON, JSON with a missing
  // value, and valid JSON with a textual confidence and an unknown key.
  engine->push_llm_answers({
      "```json\n{\"match_type\":\"character\",\"owner_ref\":\"林小雨\",\"confidence\":0.92,\"reason\":\"长发\"}\n```",
      "这张图片看起来像咖啡馆。",
      "结果：{\"match_type\": \"scene\", \"owner_ref\": }",
      "{\"match_type\":\"scene\",\"owner_ref\":\"S1\",\"confidence\":\"0.8\",\"reason\":\"灯光\",\"extra\":1}",
  });
  const Json fenced = lib->recognize_owner("P", path_str(image));
  EXPECT_EQ(fenced, (Json{{"match_type", "character"}, {"owner_ref", "林小雨"}, {"confidence", 0.92}, {"reason", "长发"}}));
  EXPECT_EQ(lib->recognize_owner("P", path_str(image))["reason"], "解析失败");
  const Json invalid = lib->recognize_owner("P", path_str(image));
  EXPECT_EQ(invalid["match_type"], "none");
  // rfind with position 0 tests for a prefix. The rest is the parser's own message, which is not
  // pinned here.
  EXPECT_EQ(invalid["reason"].get<std::string>().rfind("识别出错: ", 0), 0u) << invalid.dump();
  const Json text = lib->recognize_owner("P", path_str(image));
  // A parsed answer is passed on as the model gave it: the text "0.8" is not turned into a number
  // and the unknown key stays.
  EXPECT_EQ(text["confidence"], "0.8");
  EXPECT_EQ(text["extra"], 1);

  const auto calls = engine->llm_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].custom_prompt, AssetLibrary::owner_prompt(nullptr, nullptr));
  // Without candidates the two lists leave only their blank lines between question and answer
  // format.
  EXPECT_NE(calls[0].custom_prompt.find("哪个场景。\n\n\n\n\n\n请返回 JSON："), std::string::npos);
  EXPECT_EQ(calls[0].system_prompt, "你是一位视觉分析助手，擅长根据图片内容和文字描述进行匹配判断。");
  EXPECT_FALSE(engine->requests_to("/upload/image").empty());
}

TEST_F(AssetRecognition, CandidatesReachTheModelAndAnOfflineEngineIsReported) {
  const Json chars = Json::array({Json{{"name", "林小雨"}, {"appearance", "长发，白裙"}}});
  const Json scenes = Json::array({Json{{"scene_id", "S1"}, {"name", "咖啡馆"}, {"description", "午后阳光"}}});
  engine->set_llm_answer("{\"match_type\":\"none\",\"owner_ref\":\"\",\"confidence\":0.1,\"reason\":\"无\"}");
  EXPECT_EQ(lib->recognize_owner("P", path_str(image), chars, scenes)["confidence"], 0.1);
  EXPECT_NE(engine->llm_calls().back().custom_prompt.find("角色清单：\n- 林小雨: 长发，白裙\n\n场景清单：\n- S1 咖啡馆: 午后阳光\n\n"),
            std::string::npos);

  engine->go_offline();
  // An engine that is down gives a complete answer with the reason in it, so a caller reads the
  // same four fields as after a real recognition.
  EXPECT_EQ(lib->recognize_owner("P", path_str(image), chars, scenes),
            (Json{{"match_type", "none"}, {"owner_ref", ""}, {"confidence", 0}, {"reason", "ComfyUI未运行"}}));
}

}  // namespace
}  // namespace orvane::production
