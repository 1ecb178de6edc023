#include "base/url.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(UrlQuote, EncodesAllButUnreservedAndSafe) {
  struct Case {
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
  EXPECT_EQ(url_decode("a+b", true), "a b");
  EXPECT_EQ(url_decode("100%"), "100%");
  EXPECT_EQ(url_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(url_decode("%41"), "A");
  for (const std::string& s : {std::string("a b/c?d=名&e#f"), std::string("\0\x7f\x80", 3)})
    EXPECT_EQ(url_decode(url_quote(s)), s);
}

}  // namespace
}  // namespace orvane
