// The composite tools of the streamed run: the video join, the final export and the batch
// storyboard (split by the language model, then one scene image and one clip per storyboard,
// then the join). Temporary copies are deleted however a tool ends.
#include <vector>

#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "production/exports/exports.h"
#include "engine/llm_runner.h"
#include "tools/tool_asset_files.h"
#include "tools/tool_routes.h"
#include "tools/tool_runs.h"
#include "tools/tool_workflows.h"
#include "web/route_util.h"

namespace orvane::tools {

namespace {

namespace fs = std::filesystem;

// Runs the tools made of several steps, reporting progress through push and ending with a result
// or error message. Videos arrive as addresses, are downloaded to files held by TempFiles, and go
// on to concat_videos or export_copy. The batch has the language model write storyboards, turns
// them one by one into a picture and a clip through execute_subtool, and collects the clip
// addresses for the closing download and join. Expected failures are pushed before returning,
// while parameters of the wrong type are thrown to the caller. TempFiles and MadeFolders clean up
// in their destructors, so early returns need no cleanup.
Json status_msg(const std::string& text) { return Json{{"type", "status"}, {"message", text}}; }
Json error_msg(const std::string& text) { return Json{{"type", "error"}, {"message", text}}; }

// A text is taken as it is; other values, null included, are spelled by py::str, so callers test
// for null or empty first where a default should apply.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

// Temporary files removed when it goes; a removal that fails is passed over.
struct TempFiles {
  std::vector<fs::path> paths;
  TempFiles() = default;
  // A copy would delete the same files when it went, while the other object still listed them.
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const fs::path& p : paths) {
      // The error_code form keeps remove from throwing for a file system error, which would end
      // the program inside a destructor.
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const fs::path& p : paths) out.push_back(path_str(p));
    return out;
  }
};

// `videos` as a list: a text is a list of one, an empty value none.
Json video_list(const Json& v) {
  // Texts are handled before the list check, which would otherwise refuse a single address. A true
  // value that is neither text nor list, such as the number 5, throws below.
  if (v.is_string()) return v.get<std::string>().empty() ? Json::array() : Json::array({v});
  if (!truthy(v)) return Json::array();
  if (!v.is_array()) throw TypeError("视频列表必须是列表（" + web::currently(v) + "）");
  return v;
}

// The name the user knows a clip by: the file an engine address names, else the path's last part.
std::string clip_name(const std::string& ref) {
  // For example, view?filename=a.mp4&type=output gives a.mp4, and clips/b.mp4?x=1 gives b.mp4.
  // Without a question mark, find returns npos and substr keeps the whole text.
  const std::string named = query_value(ref, "filename");
  if (!named.empty()) return named;
  return last_component(ref.substr(0, ref.find('?')));
}

Json result_msg(const std::string& url, const std::string& filename, const Json& files, const std::string& text) {
  Json m = Json::object();
  m["type"] = "result";
  m["url"] = url;
  m["filename"] = filename;
  m["files"] = files;
  m["text"] = text;
  return m;
}

// The copy lands under a private name in the target's folder and is renamed onto the target
// only when whole, with the source's times and permission bits.
void export_copy(const fs::path& from, const fs::path& to) {
  const fs::path part = write_temporary_path(to);
  try {
    fs::copy_file(from, part, fs::copy_options::none);
    fs::permissions(part, fs::status(from).permissions());
    fs::last_write_time(part, fs::last_write_time(from));
    // The rename stays within one folder, so no second copy is needed, and a file already at the
    // target is replaced. Permissions and time are set before it, so the target name never shows a
    // half-prepared file.
    fs::rename(part, to);
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    // Passed on once the partial file is gone, so that out_final can report it and MadeFolders
    // finds its folders empty again.
    throw;
  }
}

// The missing folders of `dir`, made; removed again (when still empty) unless kept.
class MadeFolders {
 public:
  explicit MadeFolders(const fs::path& dir) {
    std::error_code ec;
    // Walks upwards until a folder exists. For /a/b/c with only /a present, made_ becomes /a/b/c,
    // /a/b. This must run before create_directories, after which nothing would be missing.
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      made_.push_back(p);
      // A root is its own parent, so without this a root that does not exist would loop forever.
      if (p == p.parent_path()) break;
    }
    fs::create_directories(dir);
  }
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    if (kept_) return;
    std::error_code ec;
    // Children go before their parents, as remove refuses a folder that is not empty. For the same
    // reason a folder that has gained other files stays.
    for (const fs::path& p : made_) fs::remove(p, ec);
  }
  void keep() { kept_ = true; }

 private:
  std::vector<fs::path> made_;  // deepest first
  bool kept_ = false;
};

// "landscape" when the resolution text's width is at least its height (or it has none).
std::string orientation_of(const std::string& resolution) {
  // Only a size at the start of the text counts: "736x416 (16:9)" gives landscape, "416x736"
  // portrait, and a square 720x720 landscape.
  static const Regex kSize("^\\s*(\\d+)\\s*[xX×]\\s*(\\d+)");
  auto m = kSize.search(resolution);
  if (!m) return "landscape";
  return py::to_int(m->group(1)) >= py::to_int(m->group(2)) ? "landscape" : "portrait";
}

}  // namespace

void ToolRoutes::video_concat(const Json& params, const PushFn& push) {
  const Json refs = video_list(jget(params, "videos"));
  if (refs.empty()) {
    push(error_msg("❌ 未接收到上游视频"));
    return;
  }
  const Json& name_v = jget(params, "output_name");
  const std::string safe = safe_file_name(truthy(name_v) ? text_of(name_v) : "合并视频", "合并视频");
  const Json& audio_v = jget(params, "keep_audio");
  const std::string keep_audio = truthy(audio_v) ? text_of(audio_v) : "全部";
  const size_t n = refs.size();
  push(status_msg("📦 下载 " + std::to_string(n) + " 个上游视频..."));

  ToolRuns& runs = runner_.runs();
  TempFiles locals;
  try {
    for (size_t i = 0; i < n; ++i) {
      // Cancelling is noticed between downloads. The break leads to the check after the loop,
      // which sends the message.
      if (runs.cancelled()) break;
      push(status_msg("  ⬇ 下载视频 " + std::to_string(i + 1) + "/" + std::to_string(n) + "..."));
      // Paths are added in the order of refs, so index i means the same clip in both lists; the
      // names below rely on it.
      locals.paths.push_back(runner_.download_url_to_temp(text_of(refs[i]), ".mp4"));
    }
  } catch (const PathRefused& e) {
    push(error_msg(e.what()));
    return;
  }
  // Asked again because the cancel may have come during the last download. As refs is not empty
  // here, an empty list means the loop stopped before its first download.
  if (runs.cancelled() || locals.paths.empty()) {
    push(error_msg("⏹ 任务已停止"));
    return;
  }
  push(status_msg("🎬 开始合并..."));
  const fs::path output = runner_.comfy_folder("output") / path_from(safe + ".mp4");
  std::vector<std::string> names;
  // The temporary files have names the user never saw, so the join is given names taken from the
  // original addresses.
  for (size_t i = 0; i < locals.paths.size(); ++i) names.push_back(clip_name(text_of(refs[i])));
  const Json r = runner_.services().videos.concat_videos(locals.texts(), path_str(output), [&push](const std::string& t) { push(status_msg(t)); },
                        keep_audio, names);
  if (!truthy(jget(r, "ok"))) {
    push(error_msg("❌ 合并失败: " + text_of(jget(r, "error"))));
    return;
  }
  // The path is read from the join's answer and not from the one requested, so name and address
  // follow the file it reports.
  const fs::path written = path_from(text_of(jget(r, "output")));
  const std::string name = path_str(written.filename());
  push(status_msg("✅ 合并完成: " + name));
  push(result_msg(runner_.joined_video_url(written), name, Json::array({name}),
                  "已合并 " + std::to_string(n) + " 个视频"));
}

void ToolRoutes::out_final(const Json& params, const PushFn& push) {
  const Json& video_v = jget(params, "video");
  std::string ref = truthy(video_v) ? text_of(video_v) : "";
  // Read even when a single video is given, so a malformed list throws either way. The single
  // video wins; otherwise only the first of the list is exported.
  const Json list = video_list(jget(params, "videos"));
  if (ref.empty() && !list.empty()) ref = text_of(list[0]);
  if (ref.empty()) {
    push(error_msg("❌ 未接收到上游视频"));
    return;
  }
  const Json& title_v = jget(params, "work_title");
  const std::string safe = safe_file_name(truthy(title_v) ? text_of(title_v) : "我的短剧", "未命名");
  const Json& dir_v = jget(params, "save_dir");
  if (truthy(dir_v) && !dir_v.is_string()) throw TypeError("保存目录必须是文本（" + web::currently(dir_v) + "）");
  // Stripped before the empty test, so a folder of spaces alone means the default export folder.
  const std::string save_dir = truthy(dir_v) ? utf8::strip(dir_v.get<std::string>()) : "";
  const fs::path dir = save_dir.empty() ? runner_.export_dir() : path_from(save_dir);

  TempFiles tmp;
  try {
    // Checked before the download, so a relative folder costs no transfer.
    if (!dir.is_absolute()) throw ValueError("保存目录必须是绝对路径: " + save_dir);
    push(status_msg("⬇ 下载上游视频..."));
    tmp.paths.push_back(runner_.download_url_to_temp(ref, ".mp4"));
    // the folder is made only now that there is a file to put in it
    const fs::path final_path = dir / path_from(safe + ".mp4");
    // Declared after tmp and inside the try: if the copy throws, the new folders are removed
    // before the handler pushes its message.
    MadeFolders folders(dir);
    export_copy(tmp.paths.back(), final_path);
    // Must follow the copy. Called earlier, it would leave empty folders behind after a failed
    // export.
    folders.keep();
    const std::string full = path_str(final_path);
    push(status_msg("🏆 作品已导出: " + full));
    push(result_msg("file://" + full, path_str(final_path.filename()), Json::array({full}), "作品已导出到: " + full));
  } catch (const PathRefused& e) {
    push(error_msg(e.what()));
  } catch (const std::exception& e) {
    push(error_msg("❌ 导出失败: " + std::string(e.what())));
  }
}

void ToolRoutes::batch_storyboard(const Json& params, const PushFn& push) {
  auto status = [&push](const std::string& t) { push(status_msg(t)); };
  auto indented = [&push](const std::string& t) { push(status_msg("  " + t)); };
  ToolRuns& runs = runner_.runs();

  const LlmRunArgs split = build_storyboard_split_prompt(params);
  status("🧠 调用 LLM 拆分分镜...");
  std::string text;
  {
    // The callback below holds this scope by reference, so the scope is declared before the
    // request and both end with this block, once the model's text is back.
    PromptScope scope(runs);
    LlmRequest request = split.request();
    request.on_status = status;
    request.on_submitted = [&scope](const std::string& id) { scope.add(id); };
    text = runner_.services().llm.run_llm(request);
  }
  const StoryboardSplit parsed = parse_storyboards(text);
  // An empty list stops here, with the start of the raw answer shown to the user. A non-empty
  // value that is no list gets past this and throws below.
  if (!truthy(parsed.storyboards)) {
    push(error_msg("❌ LLM 未输出有效分镜JSON，原始输出: " + utf8::head(text, 200)));
    return;
  }
  if (!parsed.storyboards.is_array()) throw TypeError("模型输出的分镜必须是列表（" + web::currently(parsed.storyboards) + "）");
  const Json& boards = parsed.storyboards;
  const std::string title = text_of(parsed.title);
  const size_t n = boards.size();
  status("✅ 拆分完成：" + title + "（共" + std::to_string(n) + "个分镜）");

  const Json& res_v = jget(params, "resolution");
  // Only null brings the default. An empty text is kept and counts as landscape in orientation_of.
  const std::string resolution = res_v.is_null() ? "736x416 (16:9) 横屏" : text_of(res_v);
  // The const operator[] requires the key to exist, hence contains first, here and in the lines
  // below.
  const int64_t fps = py::to_int(params.contains("fps") ? params["fps"] : Json(24));
  const int64_t default_len =
      py::to_int(params.contains("duration_per_scene") ? params["duration_per_scene"] : Json(5));
  const Json& neg_v = jget(params, "negative_prompt");
  const std::string default_negative = truthy(neg_v) ? text_of(neg_v) : "";
  // A seed that is absent or that try_int cannot read becomes -1 instead of ending the run.
  const int64_t image_seed = py::try_int(params.contains("image_seed") ? params["image_seed"] : Json(-1)).value_or(-1);
  const int64_t video_seed = py::try_int(params.contains("video_seed") ? params["video_seed"] : Json(-1)).value_or(-1);
  const std::string orientation = orientation_of(resolution);

  std::vector<std::string> clips;
  for (size_t i = 0; i < n; ++i) {
    const std::string pos = std::to_string(i + 1);
    if (runs.cancelled()) {
      push(error_msg("⏹ 任务已停止"));
      return;
    }
    const Json& sb = boards[i];
    // One malformed storyboard ends the whole batch, and clips already made are not joined.
    if (!sb.is_object()) throw AttributeError("'" + std::string(py::type_name(sb)) + "' object has no attribute 'get'");
    const std::string label = sb.contains("scene") ? text_of(sb["scene"]) : "分镜" + pos;
    const std::string image_prompt = sb.contains("image_prompt") ? text_of(sb["image_prompt"]) : "";
    const std::string video_prompt = sb.contains("video_prompt") ? text_of(sb["video_prompt"]) : "";
    // An empty negative prompt falls back to the batch's own, unlike the two prompts above, where
    // an empty text is kept.
    const std::string negative = truthy(jget(sb, "negative_prompt")) ? text_of(sb["negative_prompt"]) : default_negative;
    // With a batch default of 5, a storyboard whose duration is absent or unreadable gets 5.
    const int64_t clip_len = sb.contains("duration") ? py::try_int(sb["duration"]).value_or(default_len) : default_len;

    status("🎬 [" + pos + "/" + std::to_string(n) + "] " + label);
    status("  🖼 生成场景图...");
    Json image_params = Json::object();
    image_params["positive_prompt"] = image_prompt;
    image_params["orientation"] = orientation;
    image_params["negative_prompt"] = negative;
    image_params["seed"] = image_seed;
    const Json image = runner_.execute_subtool("text_to_image", image_params, Json::array(), indented);
    // The answer must hold a boolean ok, since get throws for another type. The code then reads
    // error on failure, or filename and url on success.
    if (!image["ok"].get<bool>()) {
      push(error_msg("❌ 分镜" + pos + " 生图失败: " + text_of(image["error"])));
      return;
    }
    status("  ✅ 场景图: " + text_of(image["filename"]));
    status("  🎞 生成视频...");
    Json clip;
    {
      // The subtool is given only the path, so the picture must exist until it returns. The block
      // then deletes it before the next storyboard, which is why clip is declared outside.
      TempFiles frame;
      frame.paths.push_back(runner_.download_url_to_temp(text_of(image["url"]), ".png"));
      Json clip_params = Json::object();
      clip_params["positive_prompt"] = video_prompt;
      clip_params["duration_sec"] = clip_len;
      clip_params["fps"] = fps;
      clip_params["resolution"] = resolution;
      clip_params["seed"] = video_seed;
      Json files = Json::array({Json{{"path", path_str(frame.paths.back())}, {"type", "image"}}});
      clip = runner_.execute_subtool("h3_i2v", clip_params, files, indented);
    }
    if (!clip["ok"].get<bool>()) {
      push(error_msg("❌ 分镜" + pos + " 生视频失败: " + text_of(clip["error"])));
      return;
    }
    // Only the address is kept. The clips are downloaded after the last storyboard, so a failure
    // on the way has fetched none of them.
    clips.push_back(text_of(clip["url"]));
    status("  ✅ 视频: " + text_of(clip["filename"]));
  }
  if (clips.empty()) return;

  const size_t m = clips.size();
  status("📦 下载 " + std::to_string(m) + " 个分镜视频...");
  TempFiles locals;
  for (size_t i = 0; i < m; ++i) {
    if (runs.cancelled()) break;
    status("  ⬇ 下载视频 " + std::to_string(i + 1) + "/" + std::to_string(m) + "...");
    locals.paths.push_back(runner_.download_url_to_temp(clips[i], ".mp4"));
  }
  if (runs.cancelled() || locals.paths.empty()) {
    push(error_msg("⏹ 任务已停止"));
    return;
  }
  status("🎬 合并所有分镜视频...");
  // text_of would turn a null title into a word, so the file name tests the parsed value itself
  // and falls back to 未命名.
  const std::string raw_title = parsed.title.is_null() ? "" : title;
  const std::string safe_title = safe_file_name(raw_title.empty() ? "未命名" : raw_title, "未命名");
  const fs::path output = runner_.comfy_folder("output") / path_from(safe_title + "_完整视频.mp4");
  std::vector<std::string> names;
  // Same order as the downloads above, so names and files match by index.
  for (const std::string& c : clips) names.push_back(clip_name(c));
  const Json r = runner_.services().videos.concat_videos(locals.texts(), path_str(output), status, "全部", names);
  if (!truthy(jget(r, "ok"))) {
    push(error_msg("❌ 合并失败: " + text_of(jget(r, "error"))));
    return;
  }
  const fs::path written = path_from(text_of(jget(r, "output")));
  const std::string name = path_str(written.filename());
  status("🏆 完整视频生成完成: " + name);
  push(result_msg(runner_.joined_video_url(written), name, Json::array({name}),
                  "已生成 " + std::to_string(m) + " 个分镜的完整视频：" + title));
}

}  // namespace orvane::tools
