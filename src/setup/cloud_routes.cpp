/*
 * Serves the JSON routes that store the SSH details of a rented GPU server, open a tunnel to it
 * and report whether the ComfyUI behind it can run the known model tiers. A POST handler turns its
 * body into an object, passes typed fields through checkers that refuse bad input, and then works
 * on the settings and tunnel shared by the handlers. The connection test goes furthest: it
 * connects the tunnel, reads /system_stats and /object_info through the local port, and matches
 * the loader lists against the tier table. Handlers catch exceptions themselves and answer with a
 * JSON error in place of the normal result.
 */
#include "setup/cloud_routes.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>

#include "base/clock.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/settings.h"
#include "engine/cloud_secrets.h"
#include "engine/cloud_tunnel.h"
#include "engine/workflow_registry.h"
#include "platform/desktop.h"
#include "web/error_reply.h"
#include "web/route_util.h"

namespace orvane::setup {

namespace {

// The longest text a field of the cloud form takes.
constexpr size_t kMaxFieldChars = 1000;

using web::json_reply;
using web::Reply;
using web::Request;

const char* tf(bool b) { return b ? "True" : "False"; }

// Gives the Python name of a value's kind for the error text of whole_mib. The integer test has to
// come before is_number, which holds for integers too.
std::string py_type(const Json& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number()) return "float";
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  return "dict";
}

// `value or ""`, then stripped: a false value is empty, a text is trimmed, anything else fails
// as a text method would.
// A text of another kind, or one over the length a field of these takes, is refused naming it.
std::string text_of(const Json& v, const char* key, const char* label, bool strip = true) {
  // Truthiness is tested before the kind, so a false value gives "" whatever its type and is not
  // refused as "not text".
  if (!truthy(v)) return "";
  // The string access below is valid only for text, so this relies on refuse not returning.
  if (!v.is_string()) web::refuse(key, std::string(label) + "必须是文本（当前为" + web::kind_word(v) + "）");
  // The length is taken before stripping, so blanks around the text count towards the 1000.
  if (utf8::length(v.get_ref<const std::string&>()) > kMaxFieldChars)
    web::refuse(key, std::string(label) + "过长（最多 " + std::to_string(kMaxFieldChars) + " 个字）");
  return strip ? utf8::strip(v.get_ref<const std::string&>()) : v.get<std::string>();
}

// An SSH address as typed: a host name or an IP address.
std::string host_of(const Json& v) {
  std::string host = text_of(v, "ssh_host", "SSH地址");
  // Looks at the characters only, not the shape: "a..b" passes here and is turned down later by
  // names_a_host. Empty text passes as well, so callers test for it themselves. The cast is needed
  // because isalnum is undefined for negative char values, which the bytes of non-ASCII text can
  // be.
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
  });
  // 253 is the longest a DNS name can be in its dotted text form.
  if (!plain || host.size() > 253) web::refuse("ssh_host", "SSH地址无效：应为主机名或 IP 地址");
  return host;
}

// Whether the SSH client takes the address as a host: an IPv4 or IPv6 address (the latter
// also in brackets), or a host name of dot-separated labels of letters, digits and "-" that
// begin and end with a letter or digit.
bool names_a_host(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two kinds. The parsed bytes are not
  // used; only inet_pton's verdict counts.
  unsigned char addr[16];
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
    return inet_pton(AF_INET6, bare.c_str(), addr) == 1;
  }
  if (inet_pton(AF_INET, bare.c_str(), addr) == 1 || inet_pton(AF_INET6, bare.c_str(), addr) == 1) return true;
  // Just one dot is dropped: "example.com." becomes "example.com", while "example.com.." keeps a
  // dot and fails on its empty last label. A lone "." is left as it is and fails the same way.
  if (bare.size() > 1 && bare.back() == '.') bare.pop_back();  // a name ending at the root
  size_t start = 0;
  // The bound is <= so that an empty label at the very end is still looked at. For "a." (what is
  // left of "a..") the first label ends at 1, start becomes 2, equal to the size, and the empty
  // label is refused. Empty input is refused on the first pass for the same reason. After the last
  // label, start is size + 1 and the loop ends.
  while (start <= bare.size()) {
    const size_t dot = std::min(bare.find('.', start), bare.size());
    const std::string label = bare.substr(start, dot - start);
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    // The empty test must stay first, since front() and back() are undefined on an empty string.
    // 63 is the DNS limit for one label.
    if (label.empty() || label.size() > 63 || !alnum(label.front()) || !alnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; })) return false;
    start = dot + 1;
  }
  return true;
}

// An SSH port as typed: a whole number 0-65535 (a text holding one counts); 0 when absent.
int64_t port_of(const Json& v) {
  if (!truthy(v)) return 0;
  // Only true gets this far, as false has already returned 0 above.
  if (v.is_boolean()) web::refuse("ssh_port", "SSH端口必须是 0–65535 之间的整数");
  // a finite number counts by its whole part, as int() takes it
  if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 1e6)
    return port_of(Json(static_cast<int64_t>(std::trunc(v.get<double>()))));
  const int64_t port = web::whole_value(v, "ssh_port", "SSH端口", 0, 65535);
  return port;  // 0 reads as not given
}

// A setting read as text: absent or empty is "".
std::string setting_text(Settings& s, const std::string& key) {
  const Json v = s.get(key);
  return truthy(v) ? py::str(v) : std::string();
}

// A setting read as an integer: absent or empty is 0; a value that is no integer fails.
int64_t setting_int(Settings& s, const std::string& key) {
  const Json v = s.get(key);
  // Callers read 0 as "no port saved", so an absent setting and a stored 0 look the same to them.
  return truthy(v) ? py::to_int(v) : 0;
}

// The body as a JSON object: missing, not JSON, unreadable or empty is {}; another value fails.
Json lenient_body(Request& req) {
  // The type is searched for as a part of the lowercased header, so "application/json;
  // charset=utf-8" and types ending in "+json" both count. With another type the body is not
  // parsed at all, and the handler sees its fields as missing.
  const std::string ct = utf8::lower(req.header("Content-Type"));
  if (ct.find("application/json") == std::string::npos && ct.find("+json") == std::string::npos) return Json::object();
  Json j = req.json_or_null();
  if (!truthy(j)) return Json::object();
  return web::require_record(j);
}

// bytes // 1024 // 1024
int64_t whole_mib(const Json& v) {
  if (v.is_null() || v.is_boolean()) return 0;
  if (v.is_number_integer()) {
    const int64_t b = v.get<int64_t>();
    // Rounds towards minus infinity, where C++ division rounds towards zero: for -1 and 1024 the
    // quotient is 0 with a remainder of -1, the signs differ, and the result is -1. For ordinary
    // sizes it is plain division: 25769803776 bytes give 25165824, then 24576 MiB.
    auto floordiv = [](int64_t a, int64_t d) { return a / d - ((a % d != 0) && ((a < 0) != (d < 0))); };
    return floordiv(floordiv(b, 1024), 1024);
  }
  if (v.is_number()) return static_cast<int64_t>(std::floor(std::floor(v.get<double>() / 1024) / 1024));
  throw TypeError("unsupported operand type(s) for //: '" + py_type(v) + "' and 'int'");
}

// The first device of a /system_stats reply ({} when there is none).
Json first_device(const Json& stats) {
  // The result is returned by value, so it does not depend on the stats object staying alive.
  // Further devices are ignored: name and memory figures come from the first one alone.
  const Json& devices = jget(stats, "devices");
  if (devices.is_array() && !devices.empty()) return devices[0];
  return Json::object();
}

// Share of GPU memory in use, one decimal; 0.0 without a device.
double used_pct(const Json& device, int64_t total, int64_t free) {
  if (!device.is_object() || device.empty()) return 0.0;
  // Raising the total to at least 1 avoids a division by zero. With 24576 in total and 6144 free
  // the share is 1 - 0.25, so 75.0.
  return py::round((1.0 - static_cast<double>(free) / static_cast<double>(std::max<int64_t>(total, 1))) * 100.0, 1);
}

std::string kind_and_text(const std::exception& e) { return web::user_failure(e); }

// Builds one entry of the tier table. A null unet or clip and an empty vae or lora list leave
// their key out of deps, which cloud_check_models takes as "nothing of this kind to check". In the
// same way gpu_series_50 is present only when it is true.
Json tier(const char* id, const char* name, int64_t need, bool series50, const char* unet, const char* clip,
          Json vae, Json lora) {
  Json t = {{"tier", id}, {"name", name}, {"vram_need_mb", need}};
  if (series50) t["gpu_series_50"] = true;
  Json deps = Json::object();
  if (unet) deps["unet"] = unet;
  if (clip) deps["clip"] = clip;
  if (!vae.empty()) deps["vae"] = std::move(vae);
  if (!lora.empty()) deps["lora"] = std::move(lora);
  t["deps"] = std::move(deps);
  return t;
}

// The order here is the order of the results in the reply. File names are compared whole with what
// ComfyUI's loaders list, so a folder prefix such as "Krea2/" and the exact case are part of the
// match. Tiers that name only a unet (nvfp4, hifi, fl2v) count as ready once that one file is
// listed, whatever else is absent.
Json make_tiers() {
  const Json none = Json::array();
  Json t = Json::array();
  t.push_back(tier("standard", "标准档视频(INT8)", 12288, false, "minimax_h3_ref2va_pruned_int8_convrot.safetensors",
                   "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors",
                   {"minimax_h3_audio_vae_fp32.safetensors", "minimax_h3_video_vae_fp16.safetensors"},
                   {"minimax_h3_ref2v_turbo_4step_v0.1_comfyui_bf16.safetensors"}));
  t.push_back(tier("nvfp4", "50系极速档(NVFP4)", 12288, true, "minimax_h3_ref2va_pruned_nvfp4.safetensors", nullptr,
                   none, none));
  t.push_back(tier("hifi", "高保真档(未剪枝INT8)", 24576, false, "minimax_h3_ref2va_int8_convrot.safetensors", nullptr,
                   none, none));
  t.push_back(tier("full", "满血版(BF16)", 49152, false, "minimax_h3_ref2va_bf16.safetensors",
                   "qwen3vl_32b_minimax_h3_bf16.safetensors", none, none));
  t.push_back(tier("krea2", "三视图生图(Krea2)", 12288, false, "Krea2/krea2_turbo_int8_convrot.safetensors",
                   "Krea2/qwen3VLInstruct4bHeretic_int8Convrot.safetensors", {"Krea2/Krea2-HD-vae.safetensors"},
                   {std::string("Krea2/") + engine::KREA2_LORA_FILE_NAME}));
  t.push_back(tier("fl2v", "首尾帧视频(fl2v)", 12288, false, "minimax_h3_fl2va_pruned_int8_convrot.safetensors",
                   nullptr, none, none));
  return t;
}

// The reply for a connection test that stops early. It has the keys of the successful reply except
// "tunnel", with an empty model list and 0 of 0 ready, so a reader finds the same fields in both
// cases.
Json failure_answer(const std::string& error) {
  return Json{{"ok", false},
              {"error", error},
              {"gpu", nullptr},
              {"comfyui", {{"online", false}}},
              {"models", Json::array()},
              {"models_summary", {{"ready", 0}, {"total", 0}}}};
}

// Goes through duration<double> so that fractions of a second survive: 0.5 becomes 500000
// microseconds, where whole seconds would make it 0.
std::chrono::microseconds micros(double seconds) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Filled during static initialisation, so a static initialiser in another source file must not
// read it: the order between files is not fixed.
const Json CLOUD_MODEL_TIERS = make_tiers();

// Looked up by platform and page together. cloud_open_platform lowercases both before the lookup,
// so an id or page name written here with capitals would not be found through that route.
const std::vector<CloudPlatformPage> CLOUD_PLATFORM_URLS = {
    {"xiangongyun", "home", "cloud_platform_url_xiangongyun_home", "https://www.xiangongyun.com/"},
    {"xiangongyun", "console", "cloud_platform_url_xiangongyun_console", "https://www.xiangongyun.com/console/"},
    {"autodl", "home", "cloud_platform_url_autodl_home", "https://www.autodl.com/"},
    {"autodl", "console", "cloud_platform_url_autodl_console", "https://www.autodl.com/console/instance/list"},
};

// Picks a hint by searching the text for known fragments; the first match wins, so the order of
// the tests is part of the result. "Authentication timed out", for instance, gets the password
// hint and not the timeout one. Fragments looked for in `text` depend on case, those looked for in
// `low` do not.
std::string cloud_classify_error(const std::string& text) {
  try {
    const std::string low = utf8::lower(text);
    auto in = [](const std::string& s, const char* part) { return s.find(part) != std::string::npos; };
    // Tested first and the only branch that keeps the whole message in front of its hint. It hangs
    // on this exact phrase: a reworded message would fall through to the later tests.
    if (in(text, "主机密钥与首次连接时记录的不一致"))
      return text +
             "。排查：若云端实例已重建或更换，请核对指纹后重新测试连接并选择信任新的主机密钥；"
             "否则连接可能被冒充，请勿继续";
    if (in(text, "Authentication") || in(low, "auth") || in(low, "password"))
      return "SSH认证失败。排查：登录密码是否复制错（注意前后空格），去云平台重置密码后重试";
    if (in(low, "timed out") || in(low, "timeout"))
      return "连接超时(15秒)。排查：①实例是否显示「运行中」②SSH地址端口是否复制完整";
    if (in(low, "refused") || in(text, "No route") || in(low, "unreachable"))
      return "无法连接到云服务器。排查：①实例是否「运行中」②端口是否复制错（实例重启后端口会变，需重新复制）";
    if (in(text, "DNS") || in(text, "getaddrinfo"))
      return "SSH地址无法解析。排查：地址是否复制完整（形如 connect.westb.seetacloud.com）";
    // Unrecognised text is quoted, but cut to 120 so that a long library message does not swamp
    // the hint.
    return "连接失败：" + utf8::head(text, 120) + "。排查：检查网络后重试；持续失败请联系客服";
  } catch (...) {
    return "连接失败。排查：检查网络后重试；持续失败请联系客服";
  }
}

// Compares each tier's files with the choices ComfyUI's loader nodes offer, then with the GPU.
// `ready` means no file is missing; `runnable` also asks for enough memory and, where the tier
// demands it, a suitable card. A tier can therefore be ready but not runnable, and `note` explains
// just that case.
Json cloud_check_models(const Json& object_info, const Json& gpu_name, int64_t vram_mb) {
  // Reads the choices at node → "input" → "required" → field, whose first element is the list of
  // file names. An absent node or another shape gives an empty list, so the tiers report those
  // files as missing and the check goes on.
  auto loader_list = [&](const char* node, const char* field) {
    std::vector<std::string> out;
    try {
      const Json& v = jget(jget(jget(jget(object_info, node), "input"), "required"), field);
      if (!v.is_array() || v.empty() || !v[0].is_array()) return out;
      for (const auto& f : v[0])
        if (f.is_string()) out.push_back(f.get<std::string>());
    } catch (...) {
      out.clear();
    }
    return out;
  };
  const auto unets = loader_list("UNETLoader", "unet_name");
  const auto clips = loader_list("CLIPLoader", "clip_name");
  const auto vaes = loader_list("VAELoader", "vae_name");
  const auto loras = loader_list("LoraLoaderModelOnly", "lora_name");
  const std::string gpu = gpu_name.is_string() ? gpu_name.get<std::string>() : std::string();
  bool is_50 = false;
  // A plain substring test on the device name: "RTX 5090" matches, and so does a name with "PRO
  // 6000". A null or non-text name was turned into "" above and matches nothing.
  for (const char* marker : {"5090", "5080", "5070", "5060", "PRO 6000"}) is_50 = is_50 || gpu.find(marker) != std::string::npos;
  auto listed = [](const std::vector<std::string>& list, const std::string& f) {
    return std::find(list.begin(), list.end(), f) != list.end();
  };

  Json results = Json::array();
  for (const auto& t : CLOUD_MODEL_TIERS) {
    const Json& deps = t["deps"];
    const int64_t need = t["vram_need_mb"].get<int64_t>();
    const bool series50 = jbool(t, "gpu_series_50");
    Json missing = Json::array();
    if (deps.contains("unet") && !listed(unets, deps["unet"])) missing.push_back(deps["unet"]);
    if (deps.contains("clip") && !listed(clips, deps["clip"])) missing.push_back(deps["clip"]);
    for (const auto& f : jget(deps, "vae"))
      if (!listed(vaes, f)) missing.push_back(f);
    for (const auto& f : jget(deps, "lora"))
      if (!listed(loras, f)) missing.push_back(f);
    const bool ready = missing.empty();
    // With 24564 MB a tier that needs 24576 is not runnable, and its note reads 24G needed and 23G
    // present, because the division by 1024 drops the remainder.
    bool runnable = ready && vram_mb >= need;
    if (series50 && !is_50) runnable = false;
    std::string note;
    // Missing files leave the note empty, as `missing` already tells the reader why. The card
    // series is tested before the memory, so a tier failing both reports the series.
    if (ready && !runnable) {
      if (series50 && !is_50)
        note = "仅RTX 50系显卡可用，当前GPU不支持";
      else if (vram_mb < need)
        note = "需" + std::to_string(need / 1024) + "G以上显存实例，当前" + std::to_string(vram_mb / 1024) +
               "G跑不动，建议换更大显存实例";
    }
    results.push_back(Json{{"tier", t["tier"]},
                           {"name", t["name"]},
                           {"vram_need_mb", need},
                           {"missing", std::move(missing)},
                           {"ready", ready},
                           {"runnable", runnable},
                           {"note", note}});
  }
  return results;
}

// Settings, tunnel and logger are held by reference and must outlive this object; the options are
// moved in and owned.
CloudRoutes::CloudRoutes(Settings& settings, engine::CloudTunnel& tunnel, const Logger& logger, CloudRouteOptions options)
    : settings_(settings), tunnel_(tunnel), logger_(logger), options_(std::move(options)) {
  // Calling an empty std::function throws, so the default opener is filled in here once and
  // cloud_open_platform can call it without a test.
  if (!options_.open_url) options_.open_url = [](const std::string& url) { platform::open_in_browser(url); };
}

void CloudRoutes::info(const std::string& line) const { logger_.info(line); }

// With nothing stored the mode is "local". A stored value is returned as it is; the check against
// the two known modes is in cloud_set_mode.
std::string CloudRoutes::engine_mode() {
  const std::string m = setting_text(settings_, "engine_mode");
  return m.empty() ? "local" : m;
}

std::string CloudRoutes::platform_url(const std::string& platform, const std::string& page) {
  for (const auto& p : CLOUD_PLATFORM_URLS) {
    if (platform != p.platform || page != p.page) continue;
    const Json v = settings_.get(p.setting);
    if (v.is_string() && utf8::starts_with(v.get_ref<const std::string&>(), "https://")) return v.get<std::string>();
    return p.default_url;
  }
  return "";
}

Reply CloudRoutes::cloud_get_config(Request&) {
  try {
    const std::string mode = engine_mode();
    const std::string host = setting_text(settings_, "cloud_ssh_host");
    const int64_t port = setting_int(settings_, "cloud_ssh_port");
    // Only the presence of the encrypted value is tested; nothing is decrypted for this reply.
    const bool has_password = truthy(settings_.get("cloud_password_enc"));
    std::string platform = setting_text(settings_, "cloud_platform");
    if (platform.empty()) platform = "xiangongyun";
    const Json auto_connect = settings_.get("cloud_auto_connect");
    info("[cloud] config 读取: mode=" + mode + ", host=" + (host.empty() ? "<未配置>" : host) +
         ", port=" + (port == 0 ? "<未配置>" : std::to_string(port)) + ", has_password=" + tf(has_password) +
         ", platform=" + platform);
    return json_reply({{"ok", true},
                       {"engine_mode", mode},
                       {"platform", platform},
                       {"ssh_host", host},
                       {"ssh_port", port},
                       {"has_password", has_password},
                       {"auto_connect", auto_connect.is_null() ? Json(false) : auto_connect}});
  } catch (const std::exception& e) {
    info("[cloud] config 读取异常: " + kind_and_text(e));
    return json_reply({{"ok", false}, {"error", std::string(e.what())}});
  }
}

// Checks every field before the single update at the end, so a refused password leaves the host
// and port as they were stored too.
Reply CloudRoutes::cloud_save_config(Request& req) {
  try {
    const Json data = lenient_body(req);
    const std::string host = host_of(jget(data, "ssh_host"));
    const int64_t port = port_of(jget(data, "ssh_port"));
    // port_of gives 0 both for an absent port and for a typed 0, so either one is turned back
    // here.
    if (host.empty() || port == 0) {
      info("[cloud] save_config 拦截: 地址或端口为空 (host=" + (host.empty() ? std::string("<空>") : host) +
           ", port=" + std::to_string(port) + ")");
      return json_reply({{"ok", false}, {"error", "SSH地址或端口为空"}});
    }
    const Json& platform_sent = jget(data, "platform");
    const Json platform = truthy(platform_sent) ? platform_sent : Json("xiangongyun");
    const bool auto_connect = truthy(jget(data, "auto_connect"));
    Json update = {{"cloud_ssh_host", host},
                   {"cloud_ssh_port", port},
                   {"cloud_platform", platform},
                   {"cloud_auto_connect", auto_connect}};
    const std::string password = text_of(jget(data, "password"), "password", "密码");
    // The key is left out when no password was sent, or one of blanks only, since stripping
    // empties it. The stored password then stays, which lets the form be saved without typing it
    // again.
    if (!password.empty())
      update["cloud_password_enc"] = engine::encrypt_password(password, engine::key_suffix_setting(settings_));
    settings_.update(update);
    info("[cloud] save_config 已保存: host=" + host + ", port=" + std::to_string(port) + ", platform=" +
         py::str(platform) + ", 密码=" + (password.empty() ? "保持原值" : "已加密更新") +
         ", auto_connect=" + tf(auto_connect) + " (本地配置字段未触碰)");
    return json_reply({{"ok", true}});
  } catch (const std::exception& e) {
    info("[cloud] save_config 保存异常: " + kind_and_text(e));
    return json_reply({{"ok", false}, {"error", std::string(e.what())}});
  }
}

Reply CloudRoutes::cloud_status(Request&) {
  try {
    const Json st = tunnel_.status();
    // Starts with the values for an unreachable ComfyUI; only a good probe overwrites them. A live
    // tunnel with a silent ComfyUI thus shows as connected with comfyui_online false.
    Json rec = {{"mode", engine_mode()},
                {"tunnel_state", st["state"]},
                {"connected", st["connected"]},
                {"host", st["host"]},
                {"gpu_name", ""},
                {"vram_used_pct", 0.0},
                {"comfyui_online", false},
                {"tunnel_error", st["error"]}};
    // The probe is made only over a connected tunnel, so polling while disconnected costs no
    // request.
    if (st["connected"].get<bool>()) {
      const Json probe = tunnel_.probe();
      if (jbool(probe, "ok")) {
        const Json dev = first_device(jget(probe, "stats"));
        const int64_t total = whole_mib(jget(dev, "vram_total"));
        const int64_t free = whole_mib(jget(dev, "vram_free"));
        rec["gpu_name"] = jstr(dev, "name");
        rec["vram_used_pct"] = used_pct(dev, total, free);
        rec["comfyui_online"] = true;
      }
    }
    const std::string gpu = rec["gpu_name"].get<std::string>();
    info("[cloud] status 轮询: mode=" + rec["mode"].get<std::string>() + ", tunnel=" + py::str(rec["tunnel_state"]) +
         ", connected=" + tf(rec["connected"].get<bool>()) + ", comfyui_online=" + tf(rec["comfyui_online"].get<bool>()) +
         ", gpu=" + (gpu.empty() ? "<无>" : gpu));
    return json_reply(rec);
  } catch (const std::exception& e) {
    info("[cloud] status 轮询异常: " + kind_and_text(e));
    // The exception may have come from the settings themselves, so reading the mode again has its
    // own guard and falls back to "local". The reply keeps the keys of a normal status and adds
    // "error".
    std::string mode = "local";
    try {
      mode = engine_mode();
    } catch (...) {
    }
    return json_reply({{"mode", mode},
                       {"tunnel_state", "unknown"},
                       {"connected", false},
                       {"host", ""},
                       {"gpu_name", ""},
                       {"vram_used_pct", 0.0},
                       {"comfyui_online", false},
                       {"tunnel_error", ""},
                       {"error", std::string(e.what())}});
  }
}

Reply CloudRoutes::cloud_set_mode(Request& req) {
  try {
    const Json data = lenient_body(req);
    const std::string mode = utf8::lower(text_of(jget(data, "mode"), "mode", "模式"));
    // Read before the update below, which overwrites it; restart_required and the log line need
    // the old mode.
    const std::string prev = engine_mode();
    info("[cloud] set_mode 请求: " + (mode.empty() ? std::string("<空>") : mode) + " (当前模式=" + prev + ")");
    if (mode != "local" && mode != "cloud") {
      info("[cloud] set_mode 拦截: 无效模式 '" + mode + "'");
      return json_reply({{"ok", false}, {"error", "无效模式: " + mode}});
    }
    // Cloud mode is refused before anything is written unless a host and a port are saved, because
    // the tunnel further down is connected from those settings.
    if (mode == "cloud") {
      const std::string host = setting_text(settings_, "cloud_ssh_host");
      const int64_t port = setting_int(settings_, "cloud_ssh_port");
      if (host.empty() || port == 0) {
        info("[cloud] set_mode 拦截: 云端地址未保存，要求先走连接向导");
        return json_reply({{"ok", false}, {"error", "尚未保存云端地址，请先填写云端地址并完成连接测试"}});
      }
    }
    settings_.update(Json{{"engine_mode", mode}});
    // True whenever cloud is on either side of the switch, including cloud to cloud; only local to
    // local gives false.
    const bool restart_required = mode == "cloud" || prev == "cloud";
    info("[cloud] set_mode 已写入: " + prev + " → " + mode + " (restart_required=" + tf(restart_required) + ")");
    std::string message;
    // The new mode is already saved at this point, so tunnel trouble is reported in `message` with
    // ok still true. Without this inner try an exception would reach the outer handler, which
    // answers ok false as if the switch had not happened.
    try {
      if (mode == "cloud") {
        const auto [ok, msg] = engine::connect_from_settings(settings_, tunnel_);
        if (!ok) message = "（隧道连接失败：" + msg + "，重启软件后会自动重试）";
        info(std::string("[cloud] set_mode 隧道连接") + (ok ? "成功" : "失败: " + msg));
      } else {
        tunnel_.stop();
        info("[cloud] set_mode 隧道已停止 (切换到" + mode + "模式)");
      }
    } catch (const std::exception& e) {
      message = std::string("（隧道操作异常：") + e.what() + "）";
      info("[cloud] set_mode 隧道操作异常: " + kind_and_text(e));
    }
    return json_reply({{"ok", true}, {"mode", mode}, {"restart_required", restart_required}, {"message", message}});
  } catch (const std::exception& e) {
    info("[cloud] set_mode 未捕获异常: " + kind_and_text(e));
    return json_reply({{"ok", false}, {"error", std::string(e.what())}});
  }
}

Reply CloudRoutes::cloud_open_platform(Request& req) {
  try {
    const Json data = lenient_body(req);
    const std::string platform = utf8::lower(text_of(jget(data, "platform"), "platform", "平台"));
    const Json& page_sent = jget(data, "page");
    // A missing page means "console". The platform has no such default: without it the lookup
    // fails and the request is refused.
    const std::string page = utf8::lower(truthy(page_sent) ? text_of(page_sent, "page", "页面") : std::string("console"));
    const std::string url = platform_url(platform, page);
    if (url.empty()) {
      info("[cloud] open_platform 拦截: 未知平台/页面 (platform=" + platform + ", page=" + page + ")");
      return json_reply({{"ok", false}, {"error", "未知的平台或页面: " + platform + "/" + page}});
    }
    // The address comes from platform_url; the request only selects a row and cannot supply an
    // address of its own.
    options_.open_url(url);
    info("[cloud] open_platform 已打开: " + platform + "/" + page + " -> " + url);
    return json_reply({{"ok", true}, {"url", url}});
  } catch (const std::exception& e) {
    info("[cloud] open_platform 异常: " + kind_and_text(e));
    return json_reply({{"ok", false}, {"error", std::string(e.what())}});
  }
}

// Runs in stages, each of which can end the test with failure_answer: input, tunnel,
// /system_stats. The model check comes last and cannot fail the test. Nothing is written to the
// settings, and no exit stops the tunnel again.
Reply CloudRoutes::cloud_test_connection(Request& req) {
  try {
    const Json data = lenient_body(req);
    const Json& host_sent = jget(data, "ssh_host");
    const Json& port_sent = jget(data, "ssh_port");
    const Json& password_sent = jget(data, "password");
    // Each field falls back to its saved value on its own, so a request may send just a new port.
    // Saved values pass through the same checks as typed ones.
    const std::string host = host_of(truthy(host_sent) ? host_sent : settings_.get("cloud_ssh_host"));
    const int64_t port = port_of(truthy(port_sent) ? port_sent : settings_.get("cloud_ssh_port"));
    const bool from_request = truthy(password_sent);
    // The last argument switches stripping off, so a password from the request is tried exactly as
    // sent.
    const std::string password =
        from_request ? text_of(password_sent, "password", "密码", false) : engine::stored_password(settings_);
    // Only a JSON true counts; the text "true" or the number 1 does not make the tunnel accept a
    // changed host key.
    const bool trust_new_host_key = jget(data, "trust_new_host_key") == Json(true);

    info("[cloud] test_connection 入口: host=" + (host.empty() ? std::string("<空>") : host) + ", port=" +
         (port == 0 ? std::string("<空>") : std::to_string(port)) + ", 密码来源=" +
         (from_request ? "请求传入" : "本地已保存/无"));
    if (host.empty() || port == 0) {
      info("[cloud] test_connection 拦截: SSH地址或端口为空，返回向导引导提示");
      return json_reply(failure_answer("未填写云端地址，请先填写SSH地址和端口"));
    }
    // Comes after the empty test, since names_a_host also refuses "" and would answer with the
    // less helpful message.
    if (!names_a_host(host)) {
      info("[cloud] test_connection 拦截: SSH地址不是主机名或 IP 地址: " + host);
      return json_reply(failure_answer("请填写云端主机地址：「" + host + "」不是有效的主机名或 IP 地址"));
    }

    info("[cloud] test_connection 开始建立SSH隧道: " + host + ":" + std::to_string(port) + " ...");
    const auto [ok, message] = tunnel_.connect(host, port, password, "", trust_new_host_key);
    if (!ok) {
      info("[cloud] test_connection 隧道连接失败: " + message);
      return json_reply(failure_answer(cloud_classify_error(message)));
    }
    const int local_port = tunnel_.local_port();
    info("[cloud] test_connection 隧道已建立: 本地端口=" + std::to_string(local_port) + ", 状态=" + tunnel_.state());

    // Requests go to the tunnel's local end. The connect, read and write limits apply separately,
    // so the whole call may take longer than stats_timeout.
    httplib::Client http("127.0.0.1", local_port);
    http.set_connection_timeout(micros(options_.stats_timeout));
    http.set_read_timeout(micros(options_.stats_timeout));
    http.set_write_timeout(micros(options_.stats_timeout));
    // The client connects on its first request, so the measured time covers the connection, the
    // request and the full reply through the tunnel, not a bare round trip.
    const double started = io_clock().steady();
    auto r = http.Get("/system_stats");
    // Empty only when no HTTP reply arrived at all; a reply with an error status gets past this
    // and is dealt with below.
    if (!r) {
      info("[cloud] test_connection ComfyUI探测失败（隧道通但8188无响应）: " + httplib::to_string(r.error()));
      return json_reply(failure_answer(
          "已连上云服务器，但云端ComfyUI未响应。排查：实例刚开机需等1-2分钟自动启动；若持续2分钟无响应，在云平台重启实例"));
    }
    const int64_t latency_ms = whole_ms(io_clock().steady() - started).count();
    info("[cloud] test_connection ComfyUI探测返回: HTTP " + std::to_string(r->status) + ", 延迟=" +
         std::to_string(latency_ms) + "ms");
    if (r->status >= 400) {
      info("[cloud] test_connection ComfyUI状态异常: HTTP " + std::to_string(r->status) + ", body前200字=" +
           utf8::head(utf8::sanitize(r->body), 200));
      return json_reply(failure_answer("云端ComfyUI状态异常(HTTP " + std::to_string(r->status) +
                                       ")。排查：实例显存可能被占满，关机后重新开机即可恢复"));
    }
    const Json stats = parse_json(r->body);
    const Json& system_sent = jget(stats, "system");
    const Json system = system_sent.is_object() ? system_sent : Json::object();
    const Json dev = first_device(stats);
    const std::string gpu_name = jstr(dev, "name");
    const int64_t vram_total = whole_mib(jget(dev, "vram_total"));
    const int64_t vram_free = whole_mib(jget(dev, "vram_free"));

    Json models = Json::array();
    // The server is known to work by now, so a failure here is only logged. The reply is still ok,
    // with an empty model list and a 0 of 0 summary.
    try {
      // A second client carries the separate object_info_timeout, by default 15 seconds against
      // the 10 for the stats.
      httplib::Client oi("127.0.0.1", local_port);
      oi.set_connection_timeout(micros(options_.object_info_timeout));
      oi.set_read_timeout(micros(options_.object_info_timeout));
      auto a = oi.Get("/object_info");
      if (!a) throw ConnectionError(httplib::to_string(a.error()));
      models = cloud_check_models(parse_json(a->body), gpu_name, vram_total);
    } catch (const std::exception& e) {
      logger_.warning(std::string("[cloud] 模型清单获取失败(不影响连接判定): ") + e.what());
      models = Json::array();
    }
    int64_t ready_n = 0;
    Json not_ready = Json::array();
    for (const auto& m : models) {
      if (m["ready"].get<bool>())
        ++ready_n;
      else
        not_ready.push_back(m["name"]);
    }
    info("[cloud] test_connection 成功: GPU=" + gpu_name + ", 显存=" + std::to_string(vram_total) + "MB, 延迟=" +
         std::to_string(latency_ms) + "ms, 模型就绪=" + std::to_string(ready_n) + "/" + std::to_string(models.size()) +
         ", 缺失清单=" + py::repr(not_ready));
    // Must be taken before the reply is built: braced initialisers are evaluated left to right, so
    // `models` has already been moved away when the summary is reached, and its size would no
    // longer be the number of tiers.
    const size_t total_n = models.size();
    return json_reply({{"ok", true},
                       {"error", ""},
                       {"gpu",
                        {{"name", gpu_name},
                         {"vram_total_mb", vram_total},
                         {"vram_free_mb", vram_free},
                         {"vram_used_pct", used_pct(dev, vram_total, vram_free)}}},
                       {"comfyui", {{"online", true}, {"version", jstr(system, "comfyui_version")}, {"latency_ms", latency_ms}}},
                       {"tunnel",
                        {{"state", tunnel_.state()},
                         {"local_port", tunnel_.local_port()},
                         {"host_key_fingerprint", tunnel_.host_key_fingerprint()}}},
                       {"models", std::move(models)},
                       {"models_summary", {{"ready", ready_n}, {"total", total_n}}}});
  } catch (const std::exception& e) {
    info("[cloud] test_connection 未捕获异常: " + kind_and_text(e));
    return json_reply(failure_answer(cloud_classify_error(e.what())));
  }
}

web::RouteGroup CloudRoutes::group() {
  web::RouteGroup g("cloud");
  // Wraps a member function as a callable on this object, so a new handler needs the same
  // signature, Reply(Request&), to be registered this way.
  auto bind = [this](Reply (CloudRoutes::*f)(Request&)) { return [this, f](Request& r) { return (this->*f)(r); }; };
  g.get("/api/cloud/config", "cloud_get_config", bind(&CloudRoutes::cloud_get_config));
  g.post("/api/cloud/save_config", "cloud_save_config", bind(&CloudRoutes::cloud_save_config));
  g.get("/api/cloud/status", "cloud_status", bind(&CloudRoutes::cloud_status));
  g.post("/api/cloud/set_mode", "cloud_set_mode", bind(&CloudRoutes::cloud_set_mode));
  g.post("/api/cloud/open_platform", "cloud_open_platform", bind(&CloudRoutes::cloud_open_platform));
  g.post("/api/cloud/test_connection", "cloud_test_connection", bind(&CloudRoutes::cloud_test_connection));
  return g;
}

}  // namespace orvane::setup
