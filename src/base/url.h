// Percent-encoding and decoding of URL parts; splitting http(s) and ws(s) addresses.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Every byte but ASCII letters, digits, "-._~" and those listed in `safe` becomes %XX
// (upper-case hex).
std::string url_quote(std::string_view s, std::string_view safe = "");

// %XX escapes back to bytes; a malformed escape stays as it is. `plus_as_space`: form fields.
std::string url_decode(std::string_view s, bool plus_as_space = false);

// The pairs of a query (the text after "?"), keys and values decoded as form fields; empty
// parts are skipped.
std::multimap<std::string, std::string> query_pairs(std::string_view query);

struct UrlParts {
  std::string scheme;  // "http", "https", "ws" or "wss", lower case
  std::string host;    // lower case, without the brackets of an IPv6 address
  int port = 0;        // the scheme's default when the address has none
  std::string target;  // path and query, "/" when empty; no fragment
  bool userinfo = false;  // the authority named a user ("user@host"), which is dropped
  // scheme://host:port, as the HTTP client takes it.
  std::string origin() const;
  std::string path() const;   // target up to "?"
  std::string query() const;  // target after "?", "" when none
};

// Nothing for an address of another scheme, without host or with a bad port.
std::optional<UrlParts> parse_url(const std::string& url);
// parse_url, for http and https only.
std::optional<UrlParts> parse_http_url(const std::string& url);
// parse_http_url for addresses from outside: nothing when the address holds a control
// character or a blank, or names a user.
std::optional<UrlParts> parse_plain_http_url(const std::string& url);

}  // namespace orvane
