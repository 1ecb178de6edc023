/*
 * Holds the JSON writer, parser and dict-style getters to the behaviour of Python's json module,
 * down to float digits and error messages. One sample record feeds the stored, stream and reply
 * forms, whose whole texts are compared; other tests read such texts back, so a change in either
 * half shows in the round trips. The getters are checked on one record of mixed kinds. The last
 * tests grow maps from a few keys to thousands, because order and look-up must hold at every size.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "test_util.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

// A record with everything the text forms must keep: key order, Chinese, floats
// that are whole numbers, 64-bit seeds, empty containers.
Json sample() {
  Json j = Json::object();
  j["title"] = "雨夜";
  // The largest 64-bit value, beyond the signed range; going through a double would change its
  // last digits.
  j["seed"] = uint64_t{18446744073709551615ull};
  j["cfg"] = 2.0;
  // The lowest signed value is spelled as a subtraction because 9223372036854775808 does not fit a
  // signed literal.
  j["neg"] = int64_t{-9223372036854775807LL - 1};
  j["tags"] = Json::array({"a", 1, true, nullptr});
  j["empty_list"] = Json::array();
  j["empty_map"] = Json::object();
  // A capital sorts before the other keys but is inserted last, so a writer that sorts by mistake
  // shows.
  j["Alpha"] = "x";
  return j;
}

}  // namespace

TEST(JsonDump, StoredFormKeepsOrderAndChinese) {
  EXPECT_EQ(dump_stored(sample()),
            "{\n"
            "  \"title\": \"雨夜\",\n"
            "  \"seed\": 18446744073709551615,\n"
            "  \"cfg\": 2.0,\n"
            "  \"neg\": -9223372036854775808,\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    1,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"Alpha\": \"x\"\n"
            "}");
}

TEST(JsonDump, StreamForm) {
  EXPECT_EQ(dump_stream(sample()),
            "{\"title\": \"雨夜\", \"seed\": 18446744073709551615, \"cfg\": 2.0, "
            "\"neg\": -9223372036854775808, \"tags\": [\"a\", 1, true, null], "
            "\"empty_list\": [], \"empty_map\": {}, \"Alpha\": \"x\"}");
}

TEST(JsonDump, ReplyFormIsSortedCompactAsciiWithNewline) {
  Json j = sample();
  // U+1F600 lies above U+FFFF, so the ASCII form needs a surrogate pair: 0x1F600 - 0x10000 =
  // 0xF600, whose upper ten bits 0x3D give d83d and lower ten 0x200 give de00.
  j["emoji"] = "😀";
  j["é"] = 1;
  // Python sorts str keys by code point: "Alpha" < "cfg" < ... < "é".
  EXPECT_EQ(dump_reply(j),
            "{\"Alpha\":\"x\",\"cfg\":2.0,\"emoji\":\"\\ud83d\\ude00\",\"empty_list\":[],"
            "\"empty_map\":{},\"neg\":-9223372036854775808,\"seed\":18446744073709551615,"
            "\"tags\":[\"a\",1,true,null],\"title\":\"\\u96e8\\u591c\",\"\\u00e9\":1}\n");
}

TEST(JsonDump, SortKeysAppliesAtEveryLevel) {
  Json j = Json::parse(R"({"b": {"y": 1, "x": 2}, "a": [{"d": 1, "c": 2}]})");
  DumpOptions o;
  o.sort_keys = true;
  EXPECT_EQ(dumps(j, o), R"({"a": [{"c": 2, "d": 1}], "b": {"x": 2, "y": 1}})");
}

TEST(JsonDump, FloatsAsPythonRepr) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {2.0, "2.0"},
      {12.0, "12.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-3.25, "-3.25"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  // Digits are the fewest that read back to the same double. Exponents from -4 to 15 are written
  // out, so 0.0001 and 1e15 are plain while 1e-05 and 1e16 are not, and a whole number keeps its
  // .0 to stay a float.
  for (const auto& c : cases) EXPECT_EQ(dumps(Json(c.v)), c.want) << c.want;
}

TEST(JsonDump, NanRejectedWhenNotAllowed) {
  DumpOptions o;
  o.allow_nan = false;
  EXPECT_THROW(dumps(Json(std::nan("")), o), ValueError);
  EXPECT_EQ(dumps(Json(1.5), o), "1.5");
}

TEST(JsonDump, StringEscapes) {
  struct Case {
    std::string in;
    bool ascii;
    std::string want;
  } cases[] = {
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"\n\r\t\b\f", false, R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), false, R"("\u0001\u001f")"},
      {"\x7f", false, "\"\x7f\""},
      {"\x7f", true, R"("\u007f")"},
      {"/", false, "\"/\""},
      {"中文", false, "\"中文\""},
      {"中文", true, R"("\u4e2d\u6587")"},
      {"𝄞", true, R"("\ud834\udd1e")"},
      {"\u3000", true, R"("\u3000")"},
      // Bad UTF-8 is written as U+FFFD, never passed through.
      {"a\xff" "b", false, "\"a\xEF\xBF\xBD" "b\""},
      {"a\xe4\xb8" "b", true, R"("a\ufffdb")"},
  };
  // A byte that cannot be UTF-8 and a three-byte character cut after two bytes each become a
  // single U+FFFD. The literals are split after the bad bytes because a following b would be read
  // as another hex digit.
  for (const auto& c : cases) {
    DumpOptions o;
    o.ensure_ascii = c.ascii;
    EXPECT_EQ(dumps(Json(c.in), o), c.want) << c.want;
  }
}

// Long texts pass the writer's buffer many times over; escapes and plain runs that straddle
// its end come out whole.
TEST(JsonDump, LongTextsComeOutWhole) {
  struct Case {
    std::string piece;
    bool ascii;
    std::string want;
  } cases[] = {
      {"中a\"\n😀", true, R"(\u4e2da\"\n\ud83d\ude00)"},
      {"中a\"\n😀", false, "中a\\\"\\n😀"},
      {"\x01" "abc" "\xff", false, "\\u0001abc\xEF\xBF\xBD"},
      {std::string(300, 'x') + "\xe9\x9b\xa8", true, std::string(300, 'x') + "\\u96e8"},
      {std::string(300, 'y') + "\xe9\x9b\xa8", false, std::string(300, 'y') + "\xe9\x9b\xa8"},
  };
  for (const auto& c : cases) {
    std::string in, want = "\"";
    // Each repeat moves the escapes on by the piece's length, 23 output bytes in the first case,
    // so unless the buffer's size is a multiple of that, its end meets them at changing places.
    for (int k = 0; k < 1500; ++k) {
      in += c.piece;
      want += c.want;
    }
    want += "\"";
    DumpOptions o;
    o.ensure_ascii = c.ascii;
    EXPECT_EQ(dumps(Json(in), o), want) << c.want;
  }
  // an indent of 300 levels is written in pieces
  Json deep = 1;
  // Each level adds two spaces, so the 1 inside 300 lists stands behind 600.
  for (int k = 0; k < 300; ++k) deep = Json::array({deep});
  const std::string text = dump_stored(deep);
  EXPECT_NE(text.find("\n" + std::string(600, ' ') + "1\n"), std::string::npos);
  EXPECT_EQ(parse_json(text), deep);
}

// A piece appended to a text is the value's text in that form after what was there, however
// many times it fills the appender's buffer; a value that cannot be written leaves the text as
// it was.
TEST(JsonDump, AppendedPiecesAreTheValuesText) {
  Json many = Json::array();
  for (int k = 0; k < 3000; ++k) many.push_back(Json{{"n", k}, {"雨", "夜\n" + std::to_string(k)}, {"f", k / 3.0}});
  struct Case {
    const char* name;
    Json value;
  } cases[] = {
      {"a record", sample()},
      {"a text longer than the buffer", Json(std::string(20000, 'x') + "中\"" + std::string(9000, 'y'))},
      {"many small items", many},
      {"nothing to write", Json::array()},
  };
  for (const Case& c : cases)
    for (const DumpOptions* o : {&stream_options(), &reply_options()}) {
      std::string out = "前缀";
      append_json(out, c.value, *o);
      EXPECT_EQ(out, "前缀" + dumps(c.value, *o)) << c.name;
      std::string text = "前缀";
      // The stream text is itself written as a JSON string here, quotes and escapes included, so
      // it must equal the dump of a string value.
      append_json_text(text, dump_stream(c.value), *o);
      EXPECT_EQ(text, "前缀" + dumps(Json(dump_stream(c.value)), *o)) << c.name;
    }
  // the value fails after more than a buffer of it is written
  DumpOptions strict = stream_options();
  strict.allow_nan = false;
  Json bad = many;
  // As the last item, NaN is met after the 3,000 records before it, so the text must be brought
  // back to its prefix.
  bad.push_back(std::nan(""));
  std::string out = "前缀";
  EXPECT_THROW(append_json(out, bad, strict), ValueError);
  EXPECT_EQ(out, "前缀");
}

TEST(JsonDump, IndentOptions) {
  Json j = Json::parse(R"({"a": [1, []], "b": {}})");
  DumpOptions zero;
  // Zero is not the same as no indent: lines still break, only without leading spaces, and empty
  // containers stay on one line.
  zero.indent = 0;
  EXPECT_EQ(dumps(j, zero), "{\n\"a\": [\n1,\n[]\n],\n\"b\": {}\n}");
  DumpOptions four;
  four.indent = 4;
  EXPECT_EQ(dumps(Json::array({1}), four), "[\n    1\n]");
  EXPECT_EQ(dump_stored(Json::array()), "[]");
  EXPECT_EQ(dump_stored(Json::object()), "{}");
}

TEST(JsonParse, KeepsNumberKinds) {
  struct Case {
    const char* text;
    Json::value_t type;
  } cases[] = {
      {"2.0", Json::value_t::number_float},
      {"1e3", Json::value_t::number_float},
      {"-0.0", Json::value_t::number_float},
      {"12", Json::value_t::number_integer},
      {"-12", Json::value_t::number_integer},
      {"9223372036854775807", Json::value_t::number_integer},
      {"9223372036854775808", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-9223372036854775808", Json::value_t::number_integer},
  };
  // A whole number takes the signed kind while it fits, so 12 and -12 match in kind;
  // 9223372036854775808 is the first that needs the unsigned one. A point or exponent makes a
  // float even when the value is whole.
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).type(), c.type) << c.text;
  EXPECT_EQ(parse_json("18446744073709551615").get<uint64_t>(), 18446744073709551615ull);
  // -0.0 equals 0.0 in a comparison, so the sign is checked by its bit.
  EXPECT_TRUE(std::signbit(parse_json("-0.0").get<double>()));
  EXPECT_EQ(parse_json("1e400").get<double>(), std::numeric_limits<double>::infinity());
}

TEST(JsonParse, RoundTripsTheStoredForm) {
  const Json j = sample();
  const Json back = parse_json(dump_stored(j));
  // Texts are compared because values would hide a change of kind: 2 equals 2.0 as a number, but
  // not in writing.
  EXPECT_EQ(dump_stored(back), dump_stored(j));
  auto it = back.begin();
  EXPECT_EQ(it.key(), "title");
  EXPECT_EQ(back["cfg"].type(), Json::value_t::number_float);
}

TEST(JsonParse, AcceptsWhatPythonAccepts) {
  EXPECT_EQ(parse_json("\xEF\xBB\xBF{\"a\": 1}")["a"], 1);
  EXPECT_EQ(parse_json(" \t\r\n[1 , 2 ]\n"), Json::array({1, 2}));
  EXPECT_EQ(parse_json(R"("\ud83d\ude00\u4e2d\/")"), "😀中/");
  EXPECT_EQ(parse_json(R"("\ud800")"), "\xEF\xBF\xBD");  // lone surrogate
  EXPECT_TRUE(std::isnan(parse_json("NaN").get<double>()));
  EXPECT_EQ(parse_json("-Infinity").get<double>(), -std::numeric_limits<double>::infinity());
  // A repeated key keeps its first place and takes the last value, like a dict.
  EXPECT_EQ(dump_stream(parse_json(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
}

TEST(JsonParse, LongTextsReadWhole) {
  // Runs of a few MB between escapes, as a model's JSON answer inside a history reply has them.
  const std::string run(3u << 20, 'n');
  // The inner text is JSON itself, so its quotes are escaped in the reply and break up the 3 MiB
  // runs.
  const std::string inner = "{\"a\": \"" + run + "\", \"b\": \"\u4e2d" + run + "\"}";
  const Json reply = parse_json(dump_stream(Json{{"text", Json::array({inner})}}));
  // A bare comparison in EXPECT_TRUE keeps a failure from printing megabytes.
  EXPECT_TRUE(reply["text"][0].get<std::string>() == inner);
  EXPECT_TRUE(parse_json("\"x" + run + "\\n\\\"\\u00e9" + run + "\"").get<std::string>() == "x" + run + "\n\"\xC3\xA9" + run);
  try {
    parse_json("[\"" + run + "\\n" + run);
    ADD_FAILURE() << "an unterminated long text was read";
  } catch (const JSONDecodeError& e) {
    // The position is that of the opening quote, not of the end where the text ran out.
    EXPECT_EQ(e.message(), "Unterminated string starting at: line 1 column 2 (char 1)");
  }
}

TEST(JsonParse, ErrorsLikePython) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {R"({"a":1,})", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {R"("abc)", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {R"("a\x")", "Invalid \\escape: line 1 column 3 (char 2)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"[-]", "Expecting value: line 1 column 2 (char 1)"},
      // Positions count characters, not bytes.
      {"\n\n  [中文, 1]", "Expecting value: line 3 column 4 (char 5)"},
      {"{\"a\":\n 中", "Expecting value: line 2 column 2 (char 7)"},
      {R"("\u12")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const JSONDecodeError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(JsonParse, BadUtf8IsADecodeError) {
  // Unlike the writer, which puts U+FFFD in place of bad bytes, the parser refuses them.
  EXPECT_THROW(parse_json("\"a\xff\""), UnicodeDecodeError);
  EXPECT_THROW(parse_json("[\"\xe4\xb8\"]"), UnicodeDecodeError);
  try {
    parse_json("\xff");
  } catch (const UnicodeDecodeError& e) {
    EXPECT_EQ(e.message(), "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte");
  }
}

TEST(JsonParse, DeepNestingFailsCleanly) {
  const std::string deep(100000, '[');
  // Nesting must end in an error that can be caught; recursion without a limit could exhaust the
  // stack and end the process.
  EXPECT_THROW(parse_json(deep), Exception);
}

class JsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path;
  }
  void TearDown() override {
    std::error_code ec;
    // ec takes the error in tests that made no locked.json.
    fs::permissions(dir_ / "locked.json", fs::perms::owner_all, ec);
  }
  fs::path write(const std::string& name, const std::string& data) {
    // The stream is a temporary, closed at the end of this statement, so the data is in the file
    // before its path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << data;
    return dir_ / name;
  }
  testing_support::TempFolder tmp_{"json_test"};
  fs::path dir_;
};

TEST_F(JsonFile, ReadsWithAndWithoutBom) {
  EXPECT_EQ(read_json_file(write("a.json", "{\"名\": [1, 2.0]}"))["名"][1].get<double>(), 2.0);
  EXPECT_EQ(read_json_file(write("b.json", "\xEF\xBB\xBF[true]")), Json::array({true}));
}

TEST_F(JsonFile, FailureKinds) {
  EXPECT_THROW(read_json_file(dir_ / "missing.json"), FileNotFoundError);
  EXPECT_THROW(read_json_file(dir_), OSError);
  EXPECT_THROW(read_json_file(write("bad.json", "{\"a\": ")), JSONDecodeError);
  // 0xC3 opens a two-byte character, and 0x28 cannot continue it.
  EXPECT_THROW(read_json_file(write("bin.json", "\"\xc3\x28\"")), UnicodeDecodeError);
  if (geteuid() != 0) {
    const auto p = write("locked.json", "{}");
    fs::permissions(p, fs::perms::none);
    EXPECT_THROW(read_json_file(p), PermissionError);
  }
}

TEST(JsonGet, DictGetSemantics) {
  const Json j = parse_json(R"({"s": "text", "n": null, "i": 7, "f": 2.9, "neg": -2.9,
      "b": true, "z": false, "l": [1, "a"], "d": {"k": 1.0}, "u": 18446744073709551615})");
  struct StrCase {
    const char* key;
    const char* want;
  } strs[] = {
      {"s", "text"}, {"n", "dflt"}, {"missing", "dflt"}, {"i", "7"}, {"f", "2.9"},
      {"b", "True"}, {"l", "[1, 'a']"}, {"d", "{'k': 1.0}"},
  };
  // Null and missing keys both give the default; other kinds are rendered as Python's str would,
  // hence True and single quotes inside a list.
  for (const auto& c : strs) EXPECT_EQ(jstr(j, c.key, "dflt"), c.want) << c.key;

  struct IntCase {
    const char* key;
    int64_t want;
  } ints[] = {
      {"i", 7}, {"f", 2}, {"neg", -2}, {"b", 1}, {"z", 0}, {"s", -1}, {"n", -1}, {"missing", -1},
      {"l", -1},
  };
  // Fractions are cut towards zero, so -2.9 gives -2 and not -3; booleans count as 1 and 0, while
  // this text, null and the list give the default.
  for (const auto& c : ints) EXPECT_EQ(jint(j, c.key, -1), c.want) << c.key;

  EXPECT_DOUBLE_EQ(jnum(j, "i", -1), 7.0);
  EXPECT_DOUBLE_EQ(jnum(j, "f", -1), 2.9);
  EXPECT_DOUBLE_EQ(jnum(j, "b", -1), 1.0);
  EXPECT_DOUBLE_EQ(jnum(j, "s", -1), -1.0);
  EXPECT_DOUBLE_EQ(jnum(j, "u", -1), 18446744073709551615.0);

  EXPECT_TRUE(jbool(j, "b"));
  EXPECT_FALSE(jbool(j, "z", true));
  EXPECT_TRUE(jbool(j, "missing", true));
  EXPECT_FALSE(jbool(j, "n", true));  // present null is falsy
  EXPECT_TRUE(jbool(j, "s"));

  EXPECT_TRUE(jget(j, "missing").is_null());
  EXPECT_EQ(jget(j, "i"), 7);
  // A list has no keys, so jget treats it like a map without the key.
  EXPECT_TRUE(jget(Json::array({1}), "i").is_null());
  EXPECT_EQ(jstr(Json("not a map"), "k", "d"), "d");
}

// Records of every size keep insertion order through inserts, erases and copies, and find each
// key, small ones (searched in order) and large ones (found through the index) alike.
TEST(JsonRecords, OrderAndLookUpAtEverySize) {
  for (const int n : {3, 8, 9, 40, 5000}) {
    SCOPED_TRACE(n);
    Json j = Json::object();
    std::vector<std::string> order;
    for (int i = 0; i < n; ++i) {
      // 7919 is prime and larger than every size, so i * 7919 % n visits each number below n once,
      // out of order: for n = 8 the keys run k0, k7, k6 and so on. A repeated key would leave
      // order longer than the record.
      const std::string key = "k" + std::to_string((i * 7919) % n);
      j[key] = i;
      order.push_back(key);
    }
    // a present key keeps its place, and takes the new value
    j[order[0]] = "again";
    auto keys_of = [](const Json& v) {
      std::vector<std::string> out;
      for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
      return out;
    };
    ASSERT_EQ(keys_of(j), order);
    EXPECT_EQ(j[order[0]], "again");
    // erasing keeps the order of the rest: one by key, one by iterator, a range
    std::vector<std::string> want = order;
    j.erase(order[n / 2]);
    want.erase(want.begin() + n / 2);
    j.erase(j.find(want.back()));
    want.pop_back();
    // Three keys have shrunk to one by now, too few for the range; with eight, six are left and
    // the second and third go, leaving four.
    if (want.size() > 4) {
      j.erase(std::next(j.begin()), std::next(j.begin(), 3));
      want.erase(std::next(want.begin()), std::next(want.begin(), 3));
    }
    ASSERT_EQ(keys_of(j), want);
    for (const auto& k : want) {
      EXPECT_TRUE(j.contains(k)) << k;
      EXPECT_FALSE(jget(j, std::string_view(k)).is_null()) << k;
    }
    // An erased key must be gone from look-up too, not only from the order.
    for (const auto& k : {order[n / 2], std::string("absent"), std::string()}) {
      EXPECT_FALSE(j.contains(k)) << k;
      EXPECT_EQ(j.count(k), 0u) << k;
    }
    // copies and the text forms keep the order; a parse of the stored form gives it back
    const Json copy = j;
    EXPECT_EQ(keys_of(copy), want);
    EXPECT_EQ(parse_json(dump_stored(j)), j);
    EXPECT_EQ(keys_of(parse_json(dump_stream(j))), want);
    // added after the erases: found, and last
    j["new"] = 1;
    EXPECT_EQ(std::prev(j.end()).key(), "new");
    EXPECT_EQ(j.at("new"), 1);
  }
}

// A repeated key in a text keeps its first place and its last value, as Python's json does.
TEST(JsonRecords, RepeatedKeysInATextAtEverySize) {
  for (const int n : {2, 20, 2000}) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // With k0 written twice the text has n + 1 entries but n keys; for n = 2 the result holds k0
    // as "last", then k1 as 1.
    text += "\"k0\": \"last\"}";
    const Json j = parse_json(text);
    ASSERT_EQ(j.size(), static_cast<size_t>(n));
    EXPECT_EQ(j.begin().key(), "k0");
    EXPECT_EQ(j["k0"], "last");
    EXPECT_EQ(j["k" + std::to_string(n - 1)], n - 1);
  }
}
