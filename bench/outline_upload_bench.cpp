// The whole outline upload route over loopback for a 200-shot document (20 characters, 30
// scenes): as JSON text, in the block-and-field tag format, and as a DOCX of the JSON lines.
// Each iteration reads, parses, repairs, validates, stores the text asset and confirms the
// early stages in a real project store and asset library.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "base/errors.h"
#include "production/assets/asset_library.h"
#include "production/runner_ports.h"
#include "stages/outline_import/outline_import_routes.h"
#include "bench_served.h"
#include "web/app.h"
#include "web/http_server.h"

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using orvane::Json;

// Both document builders use these counts. 200 shots over 30 scenes gives S1 to S20 seven shots
// each and S21 to S30 six.
constexpr int kShots = 200, kCharacters = 20, kScenes = 30;
const std::string kToken = "0123456789abcdef0123456789abcdef";
// The Content-Type header carries this as it stands, while each delimiter in the body puts two
// more dashes before it. It must not occur inside an uploaded document, or the form part would end
// there.
const std::string kBoundary = "----orvaneBenchBoundary";

std::string character(int i) { return "角色" + std::to_string(i); }
// Gives ids in the same S1 to S30 range as the scene lists: shot 0 is in S1, shot 29 in S30 and
// shot 30 in S1 again.
std::string scene_of(int shot) { return "S" + std::to_string(shot % kScenes + 1); }

Json outline_record() {
  Json o = Json::object();
  o["characters"] = Json::array();
  for (int i = 0; i < kCharacters; ++i)
    o["characters"].push_back({{"name", character(i)},
                               {"tag", "<Subject " + std::to_string(i + 1) + ">"},
                               {"role", i == 0 ? "主角" : "配角"},
                               {"three_view_prompt", "full body three views, character " + std::to_string(i)}});
  o["scenes"] = Json::array();
  for (int i = 0; i < kScenes; ++i)
    o["scenes"].push_back({{"scene_id", "S" + std::to_string(i + 1)},
                           {"name", "场景" + std::to_string(i)},
                           {"image_prompt", "a narrow street at dusk, lanterns and wet stones"}});
  // Counts the shots given to each scene so far; the shot ids are numbered from it.
  std::vector<int> per_scene(kScenes, 0);
  Json shots = Json::array(), videos = Json::array();
  for (int i = 0; i < kShots; ++i) {
    // The increment comes first, so numbering starts at 1 within each scene: shot 0 is S1-1, shot
    // 30 is S1-2 and the last, shot 199, is S20-7.
    const std::string id = scene_of(i) + "-" + std::to_string(++per_scene[i % kScenes]);
    shots.push_back({{"shot_id", id},
                     {"scene_id", scene_of(i)},
                     {"duration_sec", 6 + i % 4},
                     {"characters_in_shot", {character(i % kCharacters), character((i + 7) % kCharacters)}},
                     {"action", "角色缓缓走过长街，回头望向远处的灯火。"}});
    // Reuses the id made for the shot, which is what ties the two lists together. Counting again
    // here would give the video entry a different id.
    videos.push_back({{"shot_id", id},
                      {"video_prompt", "detailed_description: Cinematic film still of a lantern street, shot " +
                                           std::to_string(i) + ". The two walk on."}});
  }
  o["storyboard"] = {{"premise", "长街灯火下的一夜。"}, {"shots", shots}};
  o["video_prompts"] = {{"shots", videos}};
  return o;
}

// Builds the tag text from the same counts, names and shot ids as outline_record, but not field
// for field: characters gain an appearance line, there is no premise, and the video prompt sits
// inside its shot's block instead of in a second list.
std::string tag_document() {
  std::string t = "═════ 角色 ═════\n";
  for (int i = 0; i < kCharacters; ++i)
    t += "角色名：" + character(i) + " / 标签：<Subject " + std::to_string(i + 1) + "> / 定位：" +
         (i == 0 ? "主角" : "配角") + "\n外观：黑发，灰色长衫\n三视图提示词：full body three views, character " +
         std::to_string(i) + "\n";
  t += "═════ 场景 ═════\n";
  for (int i = 0; i < kScenes; ++i)
    t += "场景ID：S" + std::to_string(i + 1) + " / 场景名：场景" + std::to_string(i) +
         "\n描述：a narrow street at dusk, lanterns and wet stones\n";
  t += "═════ 分镜 ═════\n";
  std::vector<int> per_scene(kScenes, 0);
  for (int i = 0; i < kShots; ++i) {
    t += "镜头ID：" + scene_of(i) + "-" + std::to_string(++per_scene[i % kScenes]) + "\n场景：" + scene_of(i) +
         "\n时长：" + std::to_string(6 + i % 4) + "秒\n出场角色：" + character(i % kCharacters) + "、" +
         character((i + 7) % kCharacters) + "\n动作：角色缓缓走过长街，回头望向远处的灯火。\n画面描述：detailed_description: "
         "Cinematic film still of a lantern street, shot " + std::to_string(i) + ". The two walk on.\n";
  }
  return t;
}

// Needed because the character tags, such as <Subject 1>, would otherwise be read as XML elements.
// One pass over the input means the ampersands it writes are not escaped again. The bytes of
// Chinese characters are all above the ASCII range, so they pass through unchanged. Quotes are
// left alone, which is enough for element text but not for an attribute value.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string docx_of(const std::string& text, const fs::path& file) {
  std::string body;
  // The split removes the line breaks, so each line becomes a paragraph of its own; xml:space
  // keeps the spaces at its ends.
  for (const auto& line : orvane::utf8::split(text, "\n"))
    body += "<w:p><w:r><w:t xml:space=\"preserve\">" + xml_escape(line) + "</w:t></w:r></w:p>";
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
      "wordprocessingml/2006/main\"><w:body>" + body + "</w:body></w:document>";
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The last argument, 0, leaves the buffer with the caller: libzip neither copies nor frees it,
  // and reads it when the archive is closed. `xml` must therefore stay alive and unchanged until
  // zip_close.
  zip_source_t* src = zip_source_buffer(z, xml.data(), xml.size(), 0);
  zip_file_add(z, "word/document.xml", src, ZIP_FL_ENC_UTF_8);
  // The archive is written to disk here, so the file can be read back only after this call.
  zip_close(z);
  return orvane::read_file(file);
}

// Sends a form of two parts, the document and the mode `replace`, on a connection of its own, and
// returns the status line of the answer.
std::string post(int port, const std::string& pid, const std::string& filename, const std::string& data) {
  const std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           filename + "\"\r\n\r\n" + data + "\r\n--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nreplace\r\n--" + kBoundary + "--\r\n";
  // The body is built first because Content-Length needs its size in bytes, not characters.
  const std::string req = "POST /api/project/" + pid + "/upload_prompt_doc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "X-Access-Token: " + kToken + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return orvane::bench::exchange_status_line(port, req);
}

// The route on a server of its own over a temporary folder; standard output (the route's log
// lines) goes to /dev/null while it runs.
struct Route {
  // Members are built in this order and destroyed in reverse, and later ones use earlier ones: the
  // stores need `dir`, `import` needs `assets` and `no_reset`, and `pid` needs `store`. Keep the
  // order when adding a member.
  fs::path dir = fs::temp_directory_path() / ("outline_upload_bench_" + orvane::random_hex(6));
  orvane::ProjectStore store{dir / "projects"};
  orvane::production::AssetLibrary library{dir / "projects", dir / "assets"};
  orvane::production::LibraryAssetPort assets{library, store, nullptr};
  // A replacing upload resets nothing downstream.
  struct NoReset : orvane::stages::DownstreamReset {
    // Throws instead of returning a number, so a call that does arrive here is an error and not a
    // silent zero.
    int64_t reset_downstream_stages(const std::string&, const std::string&) override {
      throw orvane::ImportError("阶段运行器未接入");
    }
  } no_reset;
  std::unique_ptr<orvane::stages::OutlineImport> import;
  std::unique_ptr<orvane::web::WebApp> app;
  std::unique_ptr<orvane::web::HttpServer> server;
  std::string pid = store.create_project("长街灯火", 1500, 1);
  int port = -1;
  int saved_stdout = -1;

  Route() {
    import = std::make_unique<orvane::stages::OutlineImport>(store, orvane::stages::OutlineImportServices{assets, no_reset});
    orvane::web::AppOptions o = orvane::bench::app_options(dir, kToken);
    // The lambda keeps `this` and uses `import`, so `import` is made before the app is built.
    o.attach_outline_import = [this](orvane::web::Router& r) { r.mount(orvane::stages::outline_import_routes(*import)); };
    app = orvane::web::build_web_app(std::move(o));
    server = std::make_unique<orvane::web::HttpServer>(app->router());
    // Port 0 lets the system pick a free one; the number returned is the one post() must connect
    // to.
    port = server->bind("127.0.0.1", 0);
    server->start();
    // Text still in the stdio buffer would otherwise go to /dev/null after the switch.
    std::fflush(stdout);
    // Descriptor 1 belongs to the whole process, so the benchmark's own output is silenced too
    // until the destructor puts this copy back. A Route should therefore live no longer than one
    // run.
    saved_stdout = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  ~Route() {
    // Pushes the buffered log lines into /dev/null before the real output returns; without it they
    // would appear in the report.
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    // The server goes before the folder its stores work in is removed.
    server.reset();
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which matters in a
    // destructor.
    fs::remove_all(dir, ec);
  }
};

void run(benchmark::State& state, const std::string& filename, const std::string& data) {
  Route route;
  // One untimed upload first, to stop early if the document is refused. It also means the timed
  // uploads find an outline already stored and replace it.
  if (post(route.port, route.pid, filename, data) != "HTTP/1.1 200 OK") {
    state.SkipWithError("the document was not accepted");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(post(route.port, route.pid, filename, data));
  // Counts the document alone, without form parts or headers. For the DOCX this is the size of the
  // zip archive, so its rate does not compare directly with the two text forms.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_UploadJson(benchmark::State& state) { run(state, "大纲.txt", orvane::dump_stored(outline_record())); }

// Has the same file name as the JSON upload, so the name does not tell the two forms apart.
void BM_UploadTagFormat(benchmark::State& state) { run(state, "大纲.txt", tag_document()); }

void BM_UploadDocx(benchmark::State& state) {
  const fs::path file = fs::temp_directory_path() / ("outline_upload_bench_" + orvane::random_hex(6) + ".docx");
  // Wraps the same JSON that BM_UploadJson sends, so the gap between the two results is the cost
  // of the DOCX form. It is built before the run and is not timed.
  const std::string docx = docx_of(orvane::dump_stored(outline_record()), file);
  fs::remove(file);
  run(state, "大纲.docx", docx);
}

// Wall time is used because the work is done by the server, not by the thread that posts and
// waits; that thread's CPU time would miss most of it.
BENCHMARK(BM_UploadJson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadTagFormat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadDocx)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
