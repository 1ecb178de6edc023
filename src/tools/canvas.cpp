// Safe names, canvas files and canvas templates.
#include "tools/canvas.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "tools/canvas_detail.h"
#include "tools/tool_asset_library.h"
#include "web/route_util.h"

namespace orvane::tools {

using namespace canvas_detail;
using web::Reply;
using web::Request;

namespace {

// General categories Nl and No (Unicode 14.0); Nd and the letters come from base/utf8.
constexpr std::pair<char32_t, char32_t> kOtherNumbers[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x9F4, 0x9F9},     {0xB72, 0xB77},
    {0xBF0, 0xBF2},     {0xC78, 0xC7E},     {0xD58, 0xD5E},     {0xD70, 0xD78},     {0xF2A, 0xF33},
    {0x1369, 0x137C},   {0x16EE, 0x16F0},   {0x17F0, 0x17F9},   {0x19DA, 0x19DA},   {0x2070, 0x2070},
    {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2150, 0x2182},   {0x2185, 0x2189},   {0x2460, 0x249B},
    {0x24EA, 0x24FF},   {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3007, 0x3007},   {0x3021, 0x3029},
    {0x3038, 0x303A},   {0x3192, 0x3195},   {0x3220, 0x3229},   {0x3248, 0x324F},   {0x3251, 0x325F},
    {0x3280, 0x3289},   {0x32B1, 0x32BF},   {0xA6E6, 0xA6EF},   {0xA830, 0xA835},   {0x10107, 0x10133},
    {0x10140, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10341, 0x10341},
    {0x1034A, 0x1034A}, {0x103D1, 0x103D5}, {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF},
    {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF},
    {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F},
    {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065}, {0x111E1, 0x111F4}, {0x1173A, 0x1173B},
    {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4}, {0x12400, 0x1246E}, {0x16B5B, 0x16B61},
    {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB},
    {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C},
};

// Finds the first range that starts after `c` and tests the one before it, which needs the table
// sorted by start and free of overlaps. For 0xBD the search stops at 0x9F4 and the range 0xBC to
// 0xBE holds it; for 0xBA the range before is 0xB9 alone, so the answer is no. Anything below 0xB2
// stops at the beginning, where there is no earlier range to read.
bool is_other_number(char32_t c) {
  const auto* end = std::end(kOtherNumbers);
  const auto* it = std::upper_bound(std::begin(kOtherNumbers), end, c,
                                    [](char32_t v, const auto& r) { return v < r.first; });
  return it != std::begin(kOtherNumbers) && c <= (it - 1)->second;
}

// Dots, slashes and spaces are not among these, so a name built from them holds no path separator
// and no "..".
bool is_name_char(char32_t c) {
  return c == '_' || c == '-' || utf8::is_alpha(c) || utf8::is_digit(c) || is_other_number(c);
}

// Drops unwanted characters rather than replacing them, working on code points so that no
// multi-byte character is cut. "../x y" becomes "xy", which also means that "x y" and "xy" lead to
// the same file. The fallback is used when nothing remains.
std::string keep_chars(const std::string& name, bool cjk, const char* fallback) {
  std::u32string kept;
  for (char32_t c : utf8::decode(name))
    if (is_name_char(c) || (cjk && utf8::is_cjk(c))) kept += c;
  return kept.empty() ? std::string(fallback) : utf8::encode(kept);
}

// Serves both as the folder name under the projects folder and as a `pid` that a request may give
// explicitly.
const std::string kGlobalPid = "_canvas_global";

}  // namespace

// A name that is already safe comes out unchanged, so what `canvas_list` cuts from the file of a
// saved canvas leads `canvas_load` back to that file.
std::string canvas_safe_name(const std::string& name) { return keep_chars(name, false, "default"); }
std::string template_safe_name(const std::string& name) { return keep_chars(name, true, "untitled"); }

// Replaces byte by byte, keeping the length of the host: "::1" with port 22 gives "__1_22". The
// port keeps two machines behind one host apart.
std::string machine_folder_name(const CloudMachine& machine) {
  std::string host;
  // The unsigned type matters: `std::isalnum` is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  for (unsigned char c : machine.host)
    host += (std::isalnum(c) || c == '.' || c == '-' || c == '_') ? static_cast<char>(c) : '_';
  if (host.empty()) host = "unknown";
  return host + "_" + std::to_string(machine.port);
}

// The folders are built from `opts_`, not from the parameter, which has been moved from by then.
// Members are initialised in the order of their declaration, so `opts_` must stay declared ahead
// of those that read it.
Canvas::Canvas(CanvasOptions options, ProjectStore& store, ToolAssetLibrary& materials)
    : opts_(std::move(options)),
      store_(store),
      materials_(materials),
      global_dir_(opts_.projects_dir / kGlobalPid),
      templates_dir_(opts_.app_dir / "canvas_templates"),
      hidden_templates_{"全流程LLM生成", "上传总纲生成"},
      comfyui_root_(opts_.comfyui_root) {}

// The root can change while the object is in use, so access to `comfyui_root_` after construction
// belongs under `root_lock_`. The string arrives by value and is only moved in, which keeps the
// locked stretch short.
void Canvas::set_comfyui_root(std::string root) {
  std::lock_guard<std::mutex> l(root_lock_);
  comfyui_root_ = std::move(root);
}

fs::path Canvas::cache_dir() const { return opts_.app_dir / "cache" / "comfyui_view"; }

namespace {

// The canvas folder of a `pid` field: the global folder, or the folder of a project that the
// store knows (ProjectStore::is_project: no link, no stray folder). The global folder is used
// only where it is a folder of its own among the projects, not a link out of them.
fs::path canvas_folder(const Json& body, ProjectStore& store, const fs::path& global) {
  const Json& v = jget(body, "pid");
  std::string pid;
  if (truthy(v)) {
    if (!v.is_string()) web::refuse("pid", "项目ID必须是文本（当前为" + web::kind_word(v) + "）");
    pid = v.get<std::string>();
  }
  // A missing, null or empty `pid` means the global canvas, just like its explicit name.
  if (pid.empty() || pid == kGlobalPid) {
    std::error_code ec;
    // `symlink_status` looks at the link itself instead of following it. A folder that does not
    // exist yet is no link and passes, which lets `canvas_save` create it on first use.
    if (fs::is_symlink(fs::symlink_status(global, ec))) throw Refusal{400, "全局画布文件夹不在项目目录内，已拒绝使用"};
    return global;
  }
  // The form of the id is tested before the store is asked, and a path is made only after both
  // have agreed.
  if (!is_valid_project_id(pid)) throw Refusal{400, "无效的项目ID: " + pid};
  if (!store.is_project(pid)) throw Refusal{400, "项目不存在: " + pid};
  return store.project_dir(pid);
}

}  // namespace

// A stored file as a reply names it: its path under the program's folder, never this machine's.
std::string Canvas::shown_path(const fs::path& path) const {
  std::error_code ec;
  const fs::path rel = path.lexically_relative(opts_.app_dir);
  // `lexically_relative` compares text only: the result is empty where no relative path can be
  // formed and starts with ".." for a path outside. With the program in /opt/app,
  // /opt/app/canvas_templates/a.json is shown as "canvas_templates/a.json".
  if (!rel.empty() && *rel.begin() != "..") return rel.generic_string();
  // The projects folder may lie outside the program's. With projects in /data, the file
  // /data/p1/canvas_x.json is shown as "projects/p1/canvas_x.json"; a path under neither folder
  // shrinks to its file name.
  const fs::path in_projects = path.lexically_relative(opts_.projects_dir);
  if (!in_projects.empty() && *in_projects.begin() != "..") return ("projects" / in_projects).generic_string();
  return path_str(path.filename());
}

namespace {

// `canvas_list` recognises canvases by this prefix and ending and cuts them off by length, so a
// change here has to be made there too.
fs::path canvas_file(const fs::path& folder, const std::string& name) {
  return folder / path_from("canvas_" + canvas_safe_name(name) + ".json");
}

// A stored file of the folder that is there and resolves, links followed, inside it; a link
// leading elsewhere counts as no file at all.
bool stored_inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  return confine(folder, path) && fs::exists(path, ec);
}

// The name the page gave the canvas as typed (the `name` member the page stores in it), which
// the file name keeps only in its safe form; nothing for a file that holds none or no JSON.
std::optional<std::string> display_name(const fs::path& path) {
  // A failure to read or parse is swallowed here, so one damaged file costs only its own title and
  // not the whole list.
  try {
    const Json data = read_stored_json(path);
    const Json& name = jget(data, "name");
    if (name.is_string() && !name.get<std::string>().empty()) return name.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Turns exceptions into replies for the handlers below: a `Refusal` keeps its own status, any
// other standard exception becomes a 500 with its message. The handlers can therefore throw from
// any depth.
template <class Fn>
Reply guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const Refusal& r) {
    return error_reply(r.error, r.status);
  } catch (const std::exception& e) {
    return error_reply(e.what(), 500);
  }
}

}  // namespace

Reply Canvas::canvas_save(Request& req) {
  return guarded([&] {
    const Json body = canvas_detail::lenient_body(req);
    const Json& data = jget(body, "data");
    // Only null counts as missing; an empty record or list is a canvas that can be saved.
    if (data.is_null()) return error_reply("缺少 data 字段", 400);
    const fs::path folder = canvas_folder(body, store_, global_dir_);
    const fs::path path = canvas_file(folder, name_field(body, "name", "default"));
    // Needed for the first save to the global canvas, whose folder may not exist yet. Saving again
    // under a name with the same safe form replaces the earlier file.
    fs::create_directories(folder);
    atomic_write(path, dump_stored(data));
    return ok_reply({{"path", shown_path(path)}});
  });
}

Reply Canvas::canvas_load(Request& req) {
  return guarded([&] {
    Json body = Json::object();
    // Query parameters are put into the same shape as a posted body, so both ways share the checks
    // on `pid` and `name`.
    if (req.method == "GET") {
      if (auto pid = req.query_param("pid")) body["pid"] = *pid;
      if (auto name = req.query_param("name")) body["name"] = *name;
    } else {
      body = canvas_detail::lenient_body(req);
    }
    const fs::path folder = canvas_folder(body, store_, global_dir_);
    const fs::path path = canvas_file(folder, name_field(body, "name", "default"));
    // An absent canvas is a normal answer with `exists` false, unlike an absent template, which
    // gives a 404.
    if (!stored_inside(folder, path)) return ok_reply({{"data", nullptr}, {"exists", false}});
    return ok_reply({{"data", read_stored_document(path, "画布文件")}, {"exists", true}});
  });
}

Reply Canvas::canvas_list(Request& req) {
  return guarded([&] {
    Json query = Json::object();
    if (auto pid = req.query_param("pid")) query["pid"] = *pid;
    const fs::path folder = canvas_folder(query, store_, global_dir_);
    Json items = Json::array();
    std::error_code ec;
    // A canvas folder that was never created gives an empty list, since iterating over it would
    // throw.
    if (!fs::is_directory(folder, ec)) return ok_reply({{"items", items}});
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string file = path_str(entry.path().filename());
      if (!utf8::starts_with(file, "canvas_") || !utf8::ends_with(file, ".json")) continue;
      if (!stored_inside(folder, entry.path())) continue;
      // Removes 7 bytes of "canvas_" in front and 5 of ".json" behind, 12 together:
      // "canvas_demo.json" has 16 bytes, leaving the 4 of "demo". Both tests above passed, so the
      // length is at least 12 and the subtraction cannot wrap.
      Json item = file_entry(entry.path(), file.substr(7, file.size() - 12));
      if (auto title = display_name(entry.path())) item["title"] = *title;
      items.push_back(std::move(item));
    }
    return ok_reply({{"items", newest_first(std::move(items))}});
  });
}

// Templates take no `pid`: one folder serves all projects, and an equal safe name overwrites the
// earlier template.
Reply Canvas::canvas_save_template(Request& req) {
  return guarded([&] {
    const Json body = canvas_detail::lenient_body(req);
    const Json& data = jget(body, "data");
    if (data.is_null()) return error_reply("缺少 data 字段", 400);
    const std::string safe = template_safe_name(name_field(body, "name", "untitled"));
    const fs::path path = templates_dir_ / path_from(safe + ".json");
    // Tested before the folder is created or written to, so a template folder that leads out of
    // the program folder is refused with nothing stored.
    if (!confine(opts_.app_dir, templates_dir_)) return error_reply("画布模板文件夹不在程序目录内，已拒绝使用", 400);
    fs::create_directories(templates_dir_);
    atomic_write(path, dump_stored(data));
    // The reply carries the safe name because it can differ from the one typed, as "a b" is stored
    // as "ab".
    return ok_reply({{"name", safe}, {"path", shown_path(path)}});
  });
}

Reply Canvas::canvas_list_templates(Request&) {
  return guarded([&] {
    Json items = Json::array();
    std::error_code ec;
    if (!fs::is_directory(templates_dir_, ec) || !confine(opts_.app_dir, templates_dir_)) return ok_reply({{"items", items}});
    for (const auto& entry : fs::directory_iterator(templates_dir_)) {
      const std::string file = path_str(entry.path().filename());
      if (!utf8::ends_with(file, ".json")) continue;
      if (!stored_inside(templates_dir_, entry.path())) continue;
      const std::string name = file.substr(0, file.size() - 5);
      // Hidden names are left out of this list only; `canvas_load_template` does not consult the
      // set and still loads them by name.
      if (hidden_templates_.count(name)) continue;
      items.push_back(file_entry(entry.path(), name));
    }
    return ok_reply({{"items", newest_first(std::move(items))}});
  });
}

Reply Canvas::canvas_load_template(Request& req) {
  return guarded([&] {
    // The name as typed goes into the error text, the safe one into the path. With no name given,
    // the lookup falls to "untitled".
    const std::string name = req.query_or("name", "");
    const std::string safe = template_safe_name(name);
    const fs::path path = templates_dir_ / path_from(safe + ".json");
    if (!confine(opts_.app_dir, templates_dir_) || !stored_inside(templates_dir_, path))
      return error_reply("模板不存在: " + name, 404);
    return ok_reply({{"name", safe}, {"data", read_stored_document(path, "画布模板文件")}});
  });
}

}  // namespace orvane::tools
