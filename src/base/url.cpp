/*
 * Percent-encodes and decodes text and takes URL strings apart. parse_url does the splitting;
 * parse_http_url narrows its result to two schemes, and parse_plain_http_url puts one check before
 * that and one after, so a change in parse_url reaches both. A URL that is refused comes back as
 * an empty optional, not as an exception. The target that parse_url stores starts with "/" and has
 * no fragment, and path() and query() cut it at its first "?".
 */
#include "base/url.h"

#include <cctype>

namespace orvane {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_quote(std::string_view s, std::string_view safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: a negative char would shift to a negative index into hex. "/" is
  // 0x2F, so it becomes "%2F" unless safe lists it.
  for (unsigned char c : s) {
    if (unreserved(c) || safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The bound makes sure both digits exist; "%4" at the end or "%zz" falls through and is copied
    // unchanged. "%41" gives 4 * 16 + 1 = 65, "A". Output is not scanned again, so "%2541" yields
    // "%41".
    if (c == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    if (c == '+' && plus_as_space) c = ' ';
    out += c;
  }
  return out;
}

std::multimap<std::string, std::string> query_pairs(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    // Cutting comes before decoding, so an escaped separator stays in its value: "a=1%262" gives
    // "a" the value "1&2". Only the first "=" splits, and a part without one gets an empty value.
    out.emplace(url_decode(part.substr(0, eq), true),
                eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1), true));
  }
  return out;
}

std::string UrlParts::origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port);
}

std::optional<UrlParts> parse_url(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  UrlParts u;
  for (char c : url.substr(0, sep)) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool secure = u.scheme == "https" || u.scheme == "wss";
  if (!secure && u.scheme != "http" && u.scheme != "ws") return std::nullopt;
  std::string rest = url.substr(sep + 3);
  const auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (const auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  // The user part goes before the port is looked for, or the colon in "user:pw@host" would be
  // taken for the port's.
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    authority.erase(0, at + 1);
    u.userinfo = true;
  }
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  u.port = secure ? 443 : 80;
  if (!port_text.empty()) {
    int p = 0;
    for (char c : port_text) {
      // Testing p before it grows keeps it at 655359 or less, so a long run of digits cannot
      // overflow the int. A bare "host:" skips this block and keeps the default port.
      if (!std::isdigit(static_cast<unsigned char>(c)) || p > 65535) return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p <= 0 || p > 65535) return std::nullopt;
    u.port = p;
  }
  for (auto& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return u;
}

std::optional<UrlParts> parse_http_url(const std::string& url) {
  auto u = parse_url(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  return u;
}

std::optional<UrlParts> parse_plain_http_url(const std::string& url) {
  // With a signed char, the bytes of non-ASCII text would be negative and be refused as control
  // characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  auto u = parse_http_url(url);
  if (!u || u->userinfo) return std::nullopt;
  return u;
}

std::string UrlParts::path() const { return target.substr(0, target.find('?')); }

std::string UrlParts::query() const {
  const auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

}  // namespace orvane
