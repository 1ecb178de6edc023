/*
 * Checks the Regex wrapper for results like those of Python's re, on Chinese as well as ASCII
 * text. Tables of patterns, subjects and expected results feed parameterized fixtures for search,
 * findall, split and sub, each row running as a test of its own. Single tests cover errors,
 * sharing between threads, long input and compilation at first use. Positions come in two units:
 * start() and end() count code points, byte_start() and byte_end() count bytes of the subject.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace orvane {
namespace {

struct SearchCase {
  const char* pattern;
  unsigned flags;
  const char* subject;
  const char* expected;  // nullptr: no match
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SearchCase; without it a failing row would be shown as raw bytes.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.pattern << " on " << c.subject; }

class RegexSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(RegexSearch, FindsPythonMatch) {
  const auto& c = GetParam();
  // The Regex is a temporary that is gone before m is read, so a Match must not depend on the
  // Regex that made it.
  auto m = Regex(c.pattern, c.flags).search(c.subject);
  if (!c.expected) {
    EXPECT_FALSE(m.has_value()) << c.pattern << " matched " << m->group();
  } else {
    ASSERT_TRUE(m.has_value()) << c.pattern;
    EXPECT_EQ(m->group(), c.expected) << c.pattern;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegexSearch,
    ::testing::Values(
        SearchCase{R"((?<=角色：)\S+)", 0, "主角 角色：林晚 出场", "林晚"},
        SearchCase{R"((?<!\d)\d{2}(?!\d))", 0, "123 45 6", "45"},
        SearchCase{"hello", Regex::IGNORECASE, "Say HeLLo", "HeLLo"},
        SearchCase{"hello", 0, "Say HeLLo", nullptr},
        SearchCase{"^b$", Regex::MULTILINE, "a\nb\nc", "b"},
        SearchCase{"^b$", 0, "a\nb\nc", nullptr},
        SearchCase{"a.c", Regex::DOTALL, "a\nc", "a\nc"},
        SearchCase{"a.c", 0, "a\nc", nullptr},
        SearchCase{R"(end\Z)", 0, "the end\n", nullptr},  // \Z is the very end
        SearchCase{R"(end\Z)", 0, "the end", "end"},
        SearchCase{R"(end$)", 0, "the end\n", "end"},     // $ before a final newline
        SearchCase{R"([]a]+\Z)", 0, "x]a]", "]a]"},      // a leading ] belongs to the class
        SearchCase{R"(\\Z)", 0, R"(a\Zb)", R"(\Z)"},     // escaped backslash then Z
        SearchCase{R"(\s+)", 0, "甲\u3000\u3000乙", "\u3000\u3000"},
        SearchCase{R"(\d+)", 0, "第１２章", "１２"},
        SearchCase{R"(\w+)", 0, "——林晚说", "林晚说"},
        SearchCase{R"(\u6797\U0000665a)", 0, "叫林晚", "林晚"},
        SearchCase{R"(\{[\s\S]*\})", 0, "前言 {\"a\": {\"b\": 1}} 后记", "{\"a\": {\"b\": 1}}"},
        SearchCase{R"(```(?:json)?\s*(.*?)```)", Regex::DOTALL, "x```json\n{}\n```y",
                   "```json\n{}\n```"},
        SearchCase{R"(\d+ # digits
                      \s*章)",
                   Regex::VERBOSE, "第12 章", "12 章"},
        SearchCase{R"((?P<q>["'])(.*?)(?P=q))", 0, R"(say "hi" 'x')", R"("hi")"},
        SearchCase{R"((?P<p>\((?:[^()]|(?P>p))*\)))", 0, "x(a(b)c)y", "(a(b)c)"}));

TEST(Regex, NamedGroupsAndPositionsInCodePoints) {
  Regex re(R"((?P<name>[\u4e00-\u9fff]+)：(?P<line>[^\n]+))");
  std::string text = "第一场\n林晚：你来了。\n";
  auto m = re.search(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("name"), "林晚");
  EXPECT_EQ(m->group("line"), "你来了。");
  // The first line holds 3 characters and a newline, so the match starts at code point 4; 林晚： adds
  // 3 and 你来了。 adds 4, which gives the end, 11.
  EXPECT_EQ(m->start(), 4);
  EXPECT_EQ(m->end(), 11);
  EXPECT_EQ(m->start(1), 4);
  EXPECT_EQ(m->end(1), 6);
  // These characters take 3 bytes each in UTF-8: 3 * 3 + 1 = 10, and the 6 bytes of 林晚 put the end
  // of group 1 at 16.
  EXPECT_EQ(m->byte_start(), 10);
  EXPECT_EQ(m->byte_end(1), 16);
  EXPECT_EQ(m->group_count(), 2u);
  EXPECT_EQ(m->groups(), (std::vector<std::string>{"林晚", "你来了。"}));
  EXPECT_THROW(m->group("nope"), IndexError);
  EXPECT_THROW(m->group(3), IndexError);
}

TEST(Regex, UnmatchedGroupIsEmptyAndMinusOne) {
  auto m = Regex("(a)|(b)").search("b");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->matched(1));
  EXPECT_TRUE(m->matched(2));
  // The text alone cannot tell an unmatched group from one that matched nothing; matched() or the
  // position -1 can.
  EXPECT_EQ(m->group(1), "");
  EXPECT_EQ(m->start(1), -1);
  EXPECT_EQ(m->byte_end(1), -1);
}

TEST(Regex, MatchIsAnchoredAtPosAndFullmatchAtBothEnds) {
  Regex re(R"(\d+)");
  EXPECT_FALSE(re.match("a12"));
  ASSERT_TRUE(re.match("a12", 1));
  EXPECT_EQ(re.match("a12", 1)->group(), "12");
  EXPECT_EQ(re.search("12a34", 2)->group(), "34");
  EXPECT_FALSE(re.fullmatch("12a"));
  EXPECT_TRUE(re.fullmatch("12"));
  // fullmatch backtracks into the longer alternative like Python
  ASSERT_TRUE(Regex("a|ab").fullmatch("ab"));
  EXPECT_EQ(Regex("a|ab").fullmatch("ab")->group(), "ab");
}

TEST(Regex, FinditerPositionsOnChineseText) {
  std::vector<std::pair<long, long>> got;
  for (const auto& m : Regex(R"(\d+)").finditer("第１２章 共3节"))
    got.emplace_back(m.start(), m.end());
  EXPECT_EQ(got, (std::vector<std::pair<long, long>>{{1, 3}, {6, 7}}));
}

struct ListCase {
  const char* pattern;
  const char* subject;
  std::vector<std::string> expected;
};

class RegexFindall : public ::testing::TestWithParam<ListCase> {};
TEST_P(RegexFindall, LikePython) {
  EXPECT_EQ(Regex(GetParam().pattern).findall(GetParam().subject), GetParam().expected);
}
// An empty pattern matches at 0, 1 and 2 of "ab", the end included. With one group, findall gives
// the group's text and not the whole match, so #22 yields 22. For x* on "axx" the matches are
// empty at 0, xx at 1 and empty again at 3.
INSTANTIATE_TEST_SUITE_P(Cases, RegexFindall,
                         ::testing::Values(ListCase{"", "ab", {"", "", ""}},
                                           ListCase{R"(\w+?)", "中文ab", {"中", "文", "a", "b"}},
                                           ListCase{R"(#(\d+))", "#1 #22 x", {"1", "22"}},
                                           ListCase{"x*", "axx", {"", "xx", ""}}));

TEST(Regex, FindallWithSeveralGroupsIsRefused) {
  EXPECT_THROW(Regex("(a)(b)").findall("ab"), ValueError);
}

class RegexSplit : public ::testing::TestWithParam<ListCase> {};
TEST_P(RegexSplit, LikePython) {
  EXPECT_EQ(Regex(GetParam().pattern).split(GetParam().subject), GetParam().expected);
}
// A captured separator stays in the result, and a group that took no part adds an empty string, as
// at the ; of the first row. Empty matches cut as well: \s* on "ab c" matches at 0, 1, 2 (the
// space), 3 and 4, which gives six pieces.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexSplit,
    ::testing::Values(ListCase{"(,)|;", "a,b;c", {"a", ",", "b", "", "c"}},
                      ListCase{R"(\b)", "a b", {"", "a", " ", "b", ""}},
                      ListCase{R"(\s*)", "ab c", {"", "a", "b", "", "c", ""}},
                      ListCase{"[，。]", "一，二。三", {"一", "二", "三"}},
                      ListCase{"x", "", {""}}));

TEST(Regex, SplitMaxsplit) {
  EXPECT_EQ(Regex(",").split("a,b,c,d", 2), (std::vector<std::string>{"a", "b", "c,d"}));
}

struct SubCase {
  const char* pattern;
  const char* repl;
  const char* subject;
  int count;
  const char* expected;
};
class RegexSub : public ::testing::TestWithParam<SubCase> {};
TEST_P(RegexSub, LikePython) {
  const auto& c = GetParam();
  EXPECT_EQ(Regex(c.pattern).sub(c.repl, c.subject, c.count), c.expected) << c.pattern;
}
// In "abxd" x* matches x and then matches empty before d, hence the double dash. \11 is read as
// group 11 (k), not as group 1 and a 1; \g<1>0 is the way to put a digit after group 1. An
// unmatched group inserts nothing, and \& keeps its backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexSub,
    ::testing::Values(SubCase{"x*", "-", "abxd", 0, "-a-b--d-"},
                      SubCase{"", "-", "中文", 0, "-中-文-"},
                      SubCase{R"((\w+)@(\w+))", R"(\2 at \1\n\\)", "me@host", 0, "host at me\n\\"},
                      SubCase{R"((?P<n>\d))", R"(<\g<n>\g<0>>)", "a1b2", 0, "a<11>b<22>"},
                      SubCase{"a|(b)", R"([\1])", "ab", 0, "[][b]"},
                      SubCase{R"(\d)", R"(\&)", "a1", 0, R"(a\&)"},
                      SubCase{R"(\d)", "#", "1234", 2, "##34"},
                      SubCase{"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", R"(\11\g<1>0)",
                              "abcdefghijk", 0, "ka0"}));

TEST(Regex, SubTemplateErrors) {
  Regex re("(a)");
  // In turn: a group number too high, an unknown name, an unknown letter escape, a lone backslash
  // at the end, and a \g< without its >.
  for (const char* bad : {R"(\2)", R"(\g<x>)", R"(\q)", "\\", R"(\g<1)"})
    EXPECT_THROW(re.sub(bad, "a"), ValueError) << bad;
}

TEST(Regex, SubWithCallback) {
  Regex re(R"(\d+)");
  auto out = re.sub([](const Match& m) { return "[" + std::to_string(m.start()) + "]"; },
                    "镜头1与镜头22");
  // start() refers to the original subject, not to the longer output built so far, so the second
  // number is still at 6.
  EXPECT_EQ(out, "镜头[2]与镜头[6]");
}

TEST(Regex, CompileErrorIsValueErrorWithOffset) {
  try {
    Regex bad("(abc");
    FAIL() << "compiled";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("position"), std::string::npos) << e.what();
  }
}

TEST(Regex, InvalidUtf8DoesNotFail) {
  std::string s = "ok\xff\xfe好";
  auto m = Regex("好").search(s);
  ASSERT_TRUE(m);
  // The offset counts the original bytes, 2 for ok and 2 invalid ones; replacement characters of 3
  // bytes each would have given 8.
  EXPECT_EQ(m->byte_start(), 4);
}

TEST(Regex, EscapeLikePython) {
  EXPECT_EQ(regex_escape("a.b*c 中文-x"), R"(a\.b\*c\ 中文\-x)");
  std::string raw = "1+1=(2)? [ok] {x} ^$|\\&~#";
  auto m = Regex(regex_escape(raw)).fullmatch(raw);
  EXPECT_TRUE(m);
}

TEST(Regex, SharedAcrossThreads) {
  Regex re(R"((?P<k>\w+)=(\d+))");
  std::string text;
  for (int i = 0; i < 500; ++i) text += "键" + std::to_string(i) + "=" + std::to_string(i) + ";";
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes just its own element, so no lock is
  // needed.
  std::vector<size_t> counts(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Copied inside the thread, so that copying the shared object also runs at the same time as
      // other copies and searches.
      Regex copy = re;
      for (int r = 0; r < 20; ++r) counts[t] = copy.finditer(text).size();
    });
  for (auto& th : threads) th.join();
  for (size_t c : counts) EXPECT_EQ(c, 500u);
}

// Model output of about 200 KB: Chinese prose with JSON blocks, the shapes the stages parse.
std::string model_text() {
  std::string s = "好的，以下是分镜脚本：\n```json\n{\n  \"shots\": [\n";
  while (s.size() < 200 * 1024) {
    s += "    {\"id\": 1, \"描述\": \"林晚站在雨中，霓虹灯映在积水里，镜头缓慢推近。\", "
         "\"台词\": \"你终于来了。\"},\n";
  }
  s += "    {\"id\": 0}\n  ]\n}\n```\n希望对你有帮助！";
  return s;
}

TEST(Regex, LongModelOutputFinishes) {
  const std::string text = model_text();
  auto greedy = Regex(R"(\{[\s\S]*\})").search(text);
  ASSERT_TRUE(greedy);
  EXPECT_EQ(greedy->group().front(), '{');
  EXPECT_EQ(greedy->byte_end(), static_cast<long>(text.rfind('}')) + 1);

  auto fence = Regex(R"(```(?:json)?\s*(.*?)```)", Regex::DOTALL).search(text);
  ASSERT_TRUE(fence);
  EXPECT_EQ(fence->group(1).substr(0, 1), "{");

  // The delimiter re is needed because the pattern contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  auto lazy = Regex(R"re("台词": "(.*?)")re").findall(text);
  ASSERT_FALSE(lazy.empty());
  EXPECT_EQ(lazy.front(), "你终于来了。");

  // a nested quantifier over the whole text finishes (no stack overflow, no runaway)
  auto nested = Regex(R"((\w+\s?)*$)").search(text);
  ASSERT_TRUE(nested);
  // The text ends in ！, which is no word character, so the match can succeed just as an empty one
  // at the very end, after the earlier starting points have failed.
  EXPECT_EQ(nested->byte_end(), static_cast<long>(text.size()));

  // a whole-text lazy scan with a failing tail
  EXPECT_FALSE(Regex(R"(\{.*?NOT_THERE)", Regex::DOTALL).search(text));
}

// A pattern compiled at its first use: a bad one fails there, at every use, and a good one
// compiles once for all its copies, whichever thread comes first.
TEST(Regex, FirstUseCompilesWhenUsed) {
  const Regex bad(Regex::first_use, "(abc");
  for (int i = 0; i < 2; ++i) {
    try {
      bad.search("abc");
      FAIL() << "compiled";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("position"), std::string::npos) << e.what();
    }
  }
  const Regex shot(Regex::first_use, R"((?P<n>\d+)号)", Regex::IGNORECASE);
  EXPECT_EQ(shot.pattern(), R"((?P<n>\d+)号)");
  // The copies are made before the first search, so the eight threads meet a pattern that is still
  // to be compiled.
  std::vector<Regex> copies(8, shot);
  std::vector<std::string> found(copies.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < copies.size(); ++i)
    threads.emplace_back([&, i] {
      const std::string text = "镜头" + std::to_string(i) + "号";
      if (auto m = copies[i].search(text)) found[i] = m->group("n");
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(found[i], std::to_string(i));
}

}  // namespace
}  // namespace orvane
