// Splitting http(s) addresses for the shell's HTTP requests.
#pragma once

#include <optional>
#include <string>

namespace orvane::shell {

struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;
  int port = 0;        // the scheme's default when the address has none
  std::string target;  // path and query, "/" when empty
  // scheme://host:port, as the HTTP client takes it.
  std::string origin() const;
};

// Nothing for an address that is not http or https or has no host.
std::optional<UrlParts> parse_http_url(const std::string& url);

}  // namespace orvane::shell
