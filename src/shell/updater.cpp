/*
 * Asks the update server whether a newer release exists and passes the answer on only when its
 * signature verifies. check_update sends one GET with the running version, reads a size-limited
 * JSON reply and gives it, minus the signature, to verified_subset, which tries fixed groups of
 * fields until one matches. The optional fields of the result come from the group that verified;
 * the others get local defaults. Versions are compared piece by piece as whole numbers of any
 * length. Errors during the check are logged and give an empty result, the same as being up to
 * date.
 */
#include "shell/updater.h"

#include <httplib.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "core/config.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/settings.h"
#include "base/utf8.h"
#include "base/url.h"

namespace orvane::shell {

namespace {

// 1,048,576 bytes; a reply of exactly this size is still accepted.
constexpr size_t kMaxReplyBytes = 1 << 20;

Logger& logger() { return get_logger("updater"); }

// Reports the earliest queued error and clears the rest, so that leftovers do not turn up in the
// message for a later, unrelated failure.
std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null means the file is missing or cannot be parsed; either way the reason has been logged. The
// file is read again for each verification, so a replaced key takes effect without a restart.
Pkey load_public_key(const UpdaterSettings& s) {
  const fs::path& path = s.public_key_path;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    logger().warning("[Updater] 公钥文件不存在: " + path_str(path));
    return nullptr;
  }
  try {
    const std::string pem = read_file(path);
    EVP_PKEY* pkey = nullptr;
    // PEM in SubjectPublicKeyInfo or PKCS#1 form; any key type (a non-RSA key fails later).
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
        &pkey, "PEM", nullptr, nullptr, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
    if (!dctx) throw ValueError(openssl_error_text());
    // The decoder advances the pointer and reduces the length it is given, hence these local
    // copies instead of pem's own.
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    size_t len = pem.size();
    const int ok = OSSL_DECODER_from_data(dctx, &data, &len);
    OSSL_DECODER_CTX_free(dctx);
    if (!ok || !pkey) {
      EVP_PKEY_free(pkey);
      throw ValueError("无法解析 PEM 公钥: " + openssl_error_text());
    }
    return Pkey(pkey);
  } catch (const std::exception& e) {
    logger().error(std::string("[Updater] 加载公钥失败: ") + e.what());
    return nullptr;
  }
}

// Standard base64: characters outside the alphabet are skipped, complete padding ends the
// text, and the data must fill whole groups of four (padding included).
std::string b64decode(const Json& signature) {
  if (!signature.is_string())
    throw TypeError(std::string("argument should be a bytes-like object or ASCII string, not '") +
                    signature.type_name() + "'");
  const std::string& text = signature.get_ref<const std::string&>();
  std::string out;
  // buf collects six bits per character and bits counts those not yet written out. For "QUI=": Q
  // (16) and U (20) make 1044 with 12 bits pending, and 1044 >> 4 is 65, 'A'; I (8) brings the 4
  // left over to 10 and yields 66, 'B'; then the "=" completes the group of four. Older bits may
  // fall off the top of buf, since at most 12 are ever pending.
  unsigned buf = 0;
  int bits = 0, quad = 0, pads = 0;
  size_t count = 0;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80)
      throw ValueError("string argument should contain only ASCII characters");
    if (ch == '=') {
      // Two "=" are needed after two data characters and one after three; the text behind them is
      // then ignored. An "=" earlier in a group is skipped. A data character resets pads, so
      // padding interrupted by data does not add up.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else continue;
    pads = 0;
    ++count;
    quad = (quad + 1) % 4;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  // A lone character holds six bits, too few for a byte: five data characters fail here, while six
  // or seven without padding fail in the next test.
  if (quad == 1)
    throw ValueError("Invalid base64-encoded string: number of data characters (" + std::to_string(count) +
                     ") cannot be 1 more than a multiple of 4");
  if (quad != 0) throw ValueError("Incorrect padding");
  return out;
}

// true: verified; false: the signature does not match. Throws for other failures.
bool verify_bytes(EVP_PKEY* key, const std::string& message, const std::string& sig) {
  if (!EVP_PKEY_is_a(key, "RSA")) throw TypeError("公钥不是 RSA 公钥");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw RuntimeError(openssl_error_text());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is released with it, so it must not be freed separately.
  if (EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    EVP_MD_CTX_free(ctx);
    throw RuntimeError(openssl_error_text());
  }
  const int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()),
                                  sig.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
  EVP_MD_CTX_free(ctx);
  // A mismatch leaves entries in OpenSSL's error queue; they are dropped because the caller goes
  // on to try other groups. Any result but 1, negative codes included, counts as no match.
  ERR_clear_error();
  return rc == 1;
}

// An absent key stays absent instead of becoming null, which would change the text to be verified.
Json pick(const Json& data, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys)
    if (data.contains(k)) out[k] = data[k];
  return out;
}

// The subset that verified, or nothing.
std::optional<Json> verified_subset(const UpdaterSettings& s, const Json& data,
                                    const Json& signature_b64) {
  Pkey key = load_public_key(s);
  if (!key) {
    logger().warning("[Updater] 无法加载公钥，跳过签名验证");
    return std::nullopt;
  }
  try {
    const std::string sig = b64decode(signature_b64);
    if (!data.is_object()) throw AttributeError("data is not an object");
    Json full = Json::object();
    for (auto it = data.begin(); it != data.end(); ++it) {
      const std::string& k = it.key();
      if (k == "server_time" || k == "signature" || k == "signature_error") continue;
      full[k] = it.value();
    }
    // A signature fits one exact text, so the group that matches decides which fields count. After
    // a match on "core", release_notes and download_url are not covered, and build_info uses its
    // defaults for them.
    const std::pair<const char*, Json> subsets[] = {
        {"full", std::move(full)},
        {"core", pick(data, {"latest_version", "min_version", "force_update"})},
        {"web", pick(data, {"latest_version", "release_notes", "download_url", "force_update",
                            "min_version"})}};
    for (const auto& [label, subset] : subsets) {
      if (subset.empty()) continue;
      const std::string text = signed_form(subset);
      if (verify_bytes(key.get(), text, sig)) {
        debug_log(s, std::string("[更新检测][签名] 签名验证通过（字段子集=") + label + "）");
        return subset;
      }
      debug_log(s, std::string("[更新检测][签名] 字段子集=") + label + " 验证失败，尝试下一个子集");
    }
    debug_log(s, "[更新检测][签名] 所有字段子集验证均失败：签名无效");
    logger().warning("[Updater] 签名验证失败：签名无效（数据可能被篡改）");
    return std::nullopt;
  } catch (const std::exception& e) {
    debug_log(s, "[更新检测][签名] 验证异常: " + error_kind(e) + ": " + e.what());
    logger().error(std::string("[Updater] 签名验证异常: ") + e.what());
    return std::nullopt;
  }
}

// Python's int() on one piece: white space, a sign and leading zeros allowed.
struct Num {
  bool neg = false;
  std::string digits;  // no leading zeros; empty for 0
};

// "007" becomes "7". An empty piece or one with other characters, such as "x1", counts as 0
// instead of failing.
Num read_piece(const std::string& piece) {
  const std::string t = utf8::strip(piece);
  size_t i = 0;
  Num n;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) n.neg = t[i++] == '-';
  if (i >= t.size()) return {};
  for (size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return {};
  while (i < t.size() && t[i] == '0') ++i;
  n.digits = t.substr(i);
  if (n.digits.empty()) n.neg = false;
  return n;
}

// Digits stay text, so no length overflows. Without leading zeros the longer number is the larger,
// which puts "10" above "9"; at equal length text order is numeric order. For two negatives the
// result is turned round.
int compare_num(const Num& a, const Num& b) {
  if (a.neg != b.neg) return a.neg ? -1 : 1;
  int mag = 0;
  if (a.digits.size() != b.digits.size()) mag = a.digits.size() < b.digits.size() ? -1 : 1;
  else if (a.digits != b.digits) mag = a.digits < b.digits ? -1 : 1;
  return a.neg ? -mag : mag;
}

// Cuts at the first '-' and then at the first '+', so "1.2.0-rc1+5" becomes 1, 2, 0 and compares
// equal to "1.2.0".
std::vector<Num> normalize(const std::string& v) {
  std::string core = v.substr(0, v.find('-'));
  core = core.substr(0, core.find('+'));
  std::vector<Num> out;
  for (const auto& piece : utf8::split(core, ".")) out.push_back(read_piece(piece));
  return out;
}

// 30.0 is written "30" and 2.5 as "2.5". The bound keeps the cast within long long and sends
// infinity to float_repr.
std::string timeout_text(double timeout) {
  if (std::floor(timeout) == timeout && std::fabs(timeout) < 1e15)
    return std::to_string(static_cast<long long>(timeout));
  return py::float_repr(timeout);
}

Json build_info(const UpdaterSettings& s, const Json& reply, const Json& covered) {
  auto covered_or = [&](const char* key, Json def) {
    return covered.contains(key) ? covered[key] : def;
  };
  Json info = Json::object();
  info["has_update"] = true;
  info["current_version"] = s.app_version;
  // Taken from the reply, yet covered as well: check_update has seen that the field is present,
  // and each group that can verify includes it.
  info["latest_version"] = reply["latest_version"];
  info["release_notes"] = covered_or("release_notes", "");
  info["download_url"] = covered_or("download_url", s.download_page_url);
  info["force_update"] = covered_or("force_update", false);
  info["min_version"] = covered_or("min_version", "");
  return info;
}

}  // namespace

UpdaterSettings settings_for(const fs::path& app_dir, const char* orvane_debug) {
  UpdaterSettings s;
  s.enabled = UPDATE_CHECK_ENABLED;
  s.check_url = UPDATE_CHECK_URL;
  s.download_page_url = DOWNLOAD_PAGE_URL;
  s.app_version = APP_VERSION;
  s.public_key_path = app_dir / "update_public_key.pem";
  s.debug = orvane_debug != nullptr && std::string(orvane_debug) == "1";
  s.debug_log_file = app_dir / "logs" / "update_debug.log";
  return s;
}

const UpdaterSettings& process_updater_settings() {
  // Built on the first call and kept, so a later change of ORVANE_DEBUG has no effect. debug_log
  // is given v directly, because calling process_updater_settings() from here would re-enter this
  // initialisation.
  static const UpdaterSettings s = [] {
    UpdaterSettings v = settings_for(get_public_key_path().parent_path(), std::getenv("ORVANE_DEBUG"));
    if (v.debug)
      debug_log(v, "调试模式已启用 (ORVANE_DEBUG=1), 日志文件: " + path_str(v.debug_log_file));
    return v;
  }();
  return s;
}

fs::path get_public_key_path() { return app_dir() / "update_public_key.pem"; }

// The console line comes first and the file is best effort: a folder or file that cannot be
// written is ignored, so debugging never disturbs the check.
void debug_log(const UpdaterSettings& s, const std::string& msg) {
  if (!s.debug) return;
  const std::string line = "[" + local_time("%Y-%m-%d %H:%M:%S") + "] [DEBUG] " + msg;
  log_line(line);
  try {
    std::error_code ec;
    fs::create_directories(s.debug_log_file.parent_path(), ec);
    std::ofstream f(s.debug_log_file, std::ios::binary | std::ios::app);
    f << line << "\r\n";
  } catch (...) {
  }
}

// The signature is over bytes, so this must reproduce the signer's text exactly: sorted keys,
// non-ASCII characters unescaped and the default spacing of DumpOptions. Changing an option here
// changes what verifies.
std::string signed_form(const Json& subset) {
  DumpOptions o;
  o.sort_keys = true;
  o.ensure_ascii = false;
  return dumps(subset, o);
}

// True says that one group of fields verified, not which one; use verified_subset where that
// matters.
bool verify_response_signature(const UpdaterSettings& s, const Json& data,
                                const std::string& signature_b64) {
  return verified_subset(s, data, Json(signature_b64)).has_value();
}

bool verify_response_signature(const Json& data, const std::string& signature_b64) {
  return verify_response_signature(process_updater_settings(), data, signature_b64);
}

// The shorter version is filled up with zeros, so "1.2" equals "1.2.0". "1.10.0" is above "1.9.3"
// because 10 and 9 are compared as numbers. The result is -1, 0 or 1.
int compare_versions(const std::string& v1, const std::string& v2) {
  std::vector<Num> a = normalize(v1), b = normalize(v2);
  while (a.size() < b.size()) a.push_back({});
  while (b.size() < a.size()) b.push_back({});
  for (size_t i = 0; i < a.size(); ++i)
    if (int c = compare_num(a[i], b[i]); c != 0) return c;
  return 0;
}

// Looks at min_version alone, not at the force_update flag. A version equal to the minimum is
// still allowed, and no minimum means no obligation. A minimum that is not text throws, which the
// caller has to expect.
bool is_force_update_required(const std::optional<Json>& info, const std::string& app_version) {
  if (!info || !truthy(*info) || !info->is_object()) return false;
  const Json& mv = jget(*info, "min_version");
  if (!truthy(mv)) return false;
  if (!mv.is_string()) throw TypeError("min_version is not text");
  return compare_versions(app_version, mv.get<std::string>()) == -1;
}

bool is_force_update_required(const std::optional<Json>& info) {
  return is_force_update_required(info, APP_VERSION);
}

std::optional<Json> check_update(double timeout) { return check_update(process_updater_settings(), timeout); }

std::optional<Json> check_update(const UpdaterSettings& s, double timeout) {
  if (!s.enabled) {
    logger().debug("[Updater] 更新检测未启用（UPDATE_CHECK_ENABLED=False）");
    return std::nullopt;
  }
  try {
    debug_log(s, "[更新检测] 请求 URL: " + s.check_url);
    debug_log(s, "[更新检测] 当前版本: " + s.app_version);
    debug_log(s, "[更新检测] 超时: " + timeout_text(timeout) + "s");

    const auto url = parse_http_url(s.check_url);
    if (!url) {
      logger().debug("[Updater] 无法连接更新服务器（可能未联网或网站未上线）");
      return std::nullopt;
    }
    httplib::Client cli(url->origin());
    // 2.5 becomes 2 seconds and 500000 microseconds. The limit applies to connecting, reading and
    // writing separately, so the whole request can take longer than timeout.
    const auto secs = static_cast<time_t>(timeout);
    const auto usecs = static_cast<time_t>((timeout - std::floor(timeout)) * 1e6);
    cli.set_connection_timeout(secs, usecs);
    cli.set_read_timeout(secs, usecs);
    cli.set_write_timeout(secs, usecs);
    // A redirect therefore arrives as a status other than 200 and ends the check.
    cli.set_follow_location(false);
    std::string body;
    bool too_big = false;
    const double started = io_clock().steady();
    httplib::Headers headers = {{"User-Agent", "OrvaneAI/" + s.app_version}};
    auto res = cli.Get(url->target, httplib::Params{{"version", s.app_version}}, headers,
                       [&](const char* data, size_t len) {
                         if (body.size() + len > kMaxReplyBytes) {
                           too_big = true;
                           return false;
                         }
                         body.append(data, len);
                         return true;
                       });
    // Must come before the test of res: stopping the receiver also makes the request fail, and
    // that would be logged as a lost connection.
    if (too_big) throw ValueError("响应体过大");
    if (!res) {
      const httplib::Error err = res.error();
      // a read that failed before the time-out is a dropped connection, not a time-out
      const double waited = io_clock().steady() - started;
      // The tenth of slack allows for timers that fire a little early: with a time-out of 10, a
      // read error after 9 seconds or more counts as a time-out. The distinction affects the log
      // alone.
      if (err == httplib::Error::Read && waited >= timeout * 0.9) {
        debug_log(s, "[更新检测][失败] 请求超时");
        logger().debug("[Updater] 更新检测超时");
      } else {
        logger().debug("[Updater] 无法连接更新服务器（可能未联网或网站未上线）");
      }
      return std::nullopt;
    }
    debug_log(s, "[更新检测] 响应状态码: " + std::to_string(res->status));
    debug_log(s, "[更新检测] 响应体: " + utf8::head(utf8::sanitize(body), 500));
    if (res->status != 200) {
      debug_log(s, "[更新检测][失败] 服务器返回 " + std::to_string(res->status));
      logger().debug("[Updater] 服务器返回 " + std::to_string(res->status));
      return std::nullopt;
    }
    const Json reply = parse_json(body);
    if (!reply.is_object())
      throw AttributeError("'" + std::string(reply.is_array() ? "list" : reply.type_name()) +
                           "' object has no attribute 'get'");
    const Json latest = reply.contains("latest_version") ? reply["latest_version"] : Json("");
    if (!truthy(latest)) {
      logger().debug("[Updater] 服务器未返回 latest_version");
      return std::nullopt;
    }
    const Json signature = reply.contains("signature") ? reply["signature"] : Json("");
    if (!truthy(signature)) {
      logger().warning("[Updater] 服务器响应未包含签名，拒绝接受（防伪造）");
      return std::nullopt;
    }
    // The signature cannot be part of the text it signs, so it is removed from a copy.
    Json data_for_verify = reply;
    data_for_verify.erase("signature");
    const auto covered = verified_subset(s, data_for_verify, signature);
    if (!covered) {
      logger().warning("[Updater] 签名验证失败，拒绝接受响应（可能被篡改）");
      return std::nullopt;
    }
    logger().debug("[Updater] 签名验证通过");
    if (!latest.is_string()) throw TypeError("latest_version is not text");
    const std::string latest_text = latest.get<std::string>();
    // An older version from the server is turned down like an equal one, so a validly signed old
    // reply never offers a downgrade.
    if (compare_versions(latest_text, s.app_version) <= 0) {
      logger().debug("[Updater] 当前版本 " + s.app_version + " 已是最新（服务器: " + latest_text + "）");
      return std::nullopt;
    }
    Json info = build_info(s, reply, *covered);
    logger().info("[Updater] 发现新版本: " + latest_text + "（当前: " + s.app_version + "）");
    return info;
  } catch (const std::exception& e) {
    debug_log(s, "[更新检测][失败] 异常: " + error_kind(e) + ": " + e.what());
    logger().debug(std::string("[Updater] 更新检测失败: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace orvane::shell
