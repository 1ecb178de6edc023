/*
 * Checks percent-encoding, its reverse, and the splitting of HTTP and WebSocket addresses. Of the
 * three parsers, parse_url accepts the ws schemes too, parse_http_url refuses them, and
 * parse_plain_http_url also refuses a user part.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(UrlQuote, EncodesAllButUnreservedAndSafe) {
  struct Case {
    // These are std::string because one input holds a NUL byte; its length is passed explicitly,
    // as a plain literal would end there.
    std::string in, safe, out;
  } cases[] = {
      {"aZ09-._~", "", "aZ09-._~"},
      {"a b&c#d", "", "a%20b%26c%23d"},
      {"dir/名.png", "", "dir%2F%E5%90%8D.png"},
      {"dir/名.png", "/", "dir/%E5%90%8D.png"},
      {std::string("\0\xff", 2), "", "%00%FF"},
      {"", "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_quote(c.in, c.safe), c.out) << c.in;
}

TEST(UrlDecode, EscapesPlusAndMalformedEscapes) {
  EXPECT_EQ(url_decode("a%20b%2fc%E5%90%8D"), "a b/c名");
  EXPECT_EQ(url_decode("a+b"), "a+b");
  // Plus stands for a space just in form-encoded text, so the caller has to ask for it.
  EXPECT_EQ(url_decode("a+b", true), "a b");
  EXPECT_EQ(url_decode("100%"), "100%");
  // An escape without two hex digits is kept as it stands, not dropped or refused.
  EXPECT_EQ(url_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(url_decode("%41"), "A");
  for (const std::string& s : {std::string("a b/c?d=名&e#f"), std::string("\0\x7f\x80", 3)})
    EXPECT_EQ(url_decode(url_quote(s)), s);
}

}  // namespace
// Addresses from outside: a user part or a control character refuses the address; path and
// query split the target.
TEST(UrlSplit, PlainAddressesFromOutside) {
  struct Case {
    const char* url;
    bool ok;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8188/view?filename=a.png&type=output", true, "/view", "filename=a.png&type=output"},
      {"https://Example.com", true, "/", ""},
      {"http://user@127.0.0.1:8188/view", false, "", ""},
      {"http://127.0.0.1:8188/vi ew", false, "", ""},
      {"ftp://127.0.0.1/view", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto u = parse_plain_http_url(c.url);
    EXPECT_EQ(u.has_value(), c.ok) << c.url;
    if (u && c.ok) {
      EXPECT_EQ(u->path(), c.path) << c.url;
      EXPECT_EQ(u->query(), c.query) << c.url;
    }
  }
  EXPECT_FALSE(parse_plain_http_url("http://127.0.0.1/a\x01b"));
  EXPECT_FALSE(parse_plain_http_url("http://127.0.0.1/a\x7f"));
  // The user part is refused by the plain variant alone; parse_http_url accepts the address and
  // flags it.
  EXPECT_TRUE(parse_http_url("http://user@127.0.0.1/")->userinfo);
}

}  // namespace orvane

TEST(UrlSplit, SchemesPortsAndTargets) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  };
  // Scheme and host are lowered, a missing port comes from the scheme (443 for https and wss), the
  // brackets of an IPv6 host go, and the fragment is cut. An empty path becomes /, also before a
  // query: ?q=1 gives /?q=1.
  const Case cases[] = {
      {"http://127.0.0.1:8188/prompt", "http", "127.0.0.1", 8188, "/prompt"},
      {"HTTPS://Example.COM", "https", "example.com", 443, "/"},
      {"ws://127.0.0.1:8188/ws?clientId=a", "ws", "127.0.0.1", 8188, "/ws?clientId=a"},
      {"wss://h.example/ws#frag", "wss", "h.example", 443, "/ws"},
      {"ws://[::1]:9/x", "ws", "::1", 9, "/x"},
      {"http://user@h:81?q=1", "http", "h", 81, "/?q=1"},
  };
  for (const auto& c : cases) {
    auto u = orvane::parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  // In turn: a foreign scheme, no host, port 0, a port above 65535, no scheme, an unclosed
  // bracket.
  for (const char* bad : {"ftp://h/x", "ws://:80/", "http://h:0/", "http://h:70000/", "h:80", "ws://[::1/"})
    EXPECT_FALSE(orvane::parse_url(bad)) << bad;
  EXPECT_FALSE(orvane::parse_http_url("ws://h/ws"));
  EXPECT_TRUE(orvane::parse_http_url("http://h/"));
}
