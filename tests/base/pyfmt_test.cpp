/*
 * Pins the py:: helpers to Python's own results for repr, str, fixed-point format, round, int and
 * float. Each test runs a table of inputs with the expected text or number, and the parsing tests
 * add refused inputs and exact error messages. The tests share no state and can run in any order.
 * Many figures sit on or beside a rounding half, or at the edge of int64 or double, so changing a
 * digit can remove the point of a case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "base/pyfmt.h"

using namespace orvane;

// repr and str differ here for a bare string alone: inside a list or object, strings are quoted in
// both. Object keys keep the order of the text, so "b" stays before "a".
TEST(PyRepr, Values) {
  struct Case {
    Json v;
    const char* repr;
    const char* str;
  } cases[] = {
      {nullptr, "None", "None"},
      {true, "True", "True"},
      {false, "False", "False"},
      {12, "12", "12"},
      {-9223372036854775807LL - 1, "-9223372036854775808", "-9223372036854775808"},
      {18446744073709551615ull, "18446744073709551615", "18446744073709551615"},
      {12.0, "12.0", "12.0"},
      {1e-05, "1e-05", "1e-05"},
      {"text", "'text'", "text"},
      {"中文", "'中文'", "中文"},
      {Json::array({"a", "b"}), "['a', 'b']", "['a', 'b']"},
      {Json::array({1, "a", nullptr, 2.5}), "[1, 'a', None, 2.5]", "[1, 'a', None, 2.5]"},
      {Json{{"k", 1}}, "{'k': 1}", "{'k': 1}"},
      {Json::parse(R"({"b": [true], "a": {"x": "y"}})"), "{'b': [True], 'a': {'x': 'y'}}",
       "{'b': [True], 'a': {'x': 'y'}}"},
      {Json::array(), "[]", "[]"},
      {Json::object(), "{}", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py::repr(c.v), c.repr);
    EXPECT_EQ(py::str(c.v), c.str);
  }
}

TEST(PyRepr, Strings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\\b", "'a\\\\b'"},
      {"\n\r\t", "'\\n\\r\\t'"},
      {std::string("\x00\x01\x1f\x7f", 4), "'\\x00\\x01\\x1f\\x7f'"},
      {"\xc2\x85\xc2\xa0", "'\\x85\\xa0'"},
      {"中文，标点。", "'中文，标点。'"},
      {"\u3000", "'\\u3000'"},
      {"\u2028\u200b\ufeff", "'\\u2028\\u200b\\ufeff'"},
      {"é😀", "'é😀'"},
      {"\U000E0001", "'\\U000e0001'"},  // a format character
      {"\U0010FFFF", "'\\U0010ffff'"},  // private use
  };
  for (const auto& c : cases) EXPECT_EQ(py::repr_str(c.in), c.want) << c.want;
}

// The shortest digits that read back as the same double. Exponent form starts at 1e16 and below
// 0.0001, so 1e15 is written out in full with ".0".
TEST(PyRepr, Floats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {2.0, "2.0"},        {0.1, "0.1"},     {1e-05, "1e-05"},   {0.0001, "0.0001"},
      {1e16, "1e+16"},     {1e15, "1000000000000000.0"},         {-0.0, "-0.0"},
      {123456789012345680.0, "1.2345678901234568e+17"},          {2.675, "2.675"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(py::float_repr(c.v), c.want) << c.want;
}

// f"{v:.Nf}": the binary value rounded, and no cut-off for long figures.
TEST(PyFixed, Digits) {
  // 2.675 is stored slightly below the half and gives 2.67, while -1.05 is stored slightly beyond
  // it and gives -1.1. 0.25 is an exact tie and goes to the even digit, 0.2.
  struct Case {
    double v;
    int digits;
    const char* want;
  } cases[] = {
      {2.675, 2, "2.67"}, {0.25, 1, "0.2"}, {0.35, 1, "0.3"}, {-1.05, 1, "-1.1"}, {3.0, 0, "3"},
      {12.0, 2, "12.00"}, {1e40, 1, "10000000000000000303786028427003666890752.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(py::fixed(c.v, c.digits), c.want) << c.v;
}

TEST(PyRound, HalfEvenOnTheBinaryValue) {
  // Ties go to the even neighbour: 1.5 and 2.5 both give 2. The last value is 2^52 + 1, where
  // adding 0.5 and flooring would give 4503599627370498 instead.
  struct IntCase {
    double x;
    int64_t want;
  } ints[] = {
      {0.5, 0}, {1.5, 2}, {2.5, 2}, {-2.5, -2}, {-0.5, 0}, {3.5, 4}, {2.4999999999999996, 2},
      {-1.6, -2}, {7.0, 7}, {4503599627370497.0, 4503599627370497},
  };
  for (const auto& c : ints) EXPECT_EQ(py::round_int(c.x), c.want) << c.x;
  EXPECT_THROW(py::round_int(std::nan("")), ValueError);

  // A negative nd rounds left of the point: with -2, both 150 and 250 are ties between hundreds
  // and go to the even one, 200. With nd 400 there is nothing to round and the value comes back
  // unchanged.
  struct Case {
    double x;
    int nd;
    double want;
  } cases[] = {
      {2.675, 2, 2.67},   // binary value is below the half
      {0.125, 2, 0.12},   // exact half, even
      {0.375, 2, 0.38},
      {1.005, 2, 1.0},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {0.1 + 0.2, 1, 0.3},
      {1234.5678, -2, 1200.0},
      {50.4, -2, 100.0},
      {150.0, -2, 200.0},
      {250.0, -2, 200.0},
      {12.345, 10, 12.345},
      {5.5, 400, 5.5},
  };
  for (const auto& c : cases) EXPECT_EQ(py::round(c.x, c.nd), c.want) << c.x << " " << c.nd;
  // EXPECT_EQ takes -0.0 and 0.0 as equal, so the kept sign needs its own check.
  EXPECT_TRUE(std::signbit(py::round(-0.4, 0)));
}

// Outer whitespace is dropped, U+3000 included, and decimal digits of other scripts count as
// digits. An underscore is accepted only singly and between digits. "一" is refused because it is a
// numeral but not a decimal digit.
TEST(PyInt, FromTexts) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"12", 12},          {"  12 ", 12},     {"1_000", 1000}, {"-7", -7},
      {"+7", 7},           {"００１２", 12},  {"\u3000 42\u3000", 42}, {"-0", 0},
      {"007", 7},          {"٣", 3},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", -9223372036854775807LL - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(py::to_int(c.in), c.want) << c.in;

  const char* bad[] = {"1.5", "", "  ", "1__0", "_1", "1_", "1e3", "0x1f", "abc", "- 1", "一"};
  for (const char* s : bad) EXPECT_THROW(py::to_int(std::string_view(s)), ValueError) << s;
  try {
    py::to_int("1.5");
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "invalid literal for int() with base 10: '1.5'");
  }
  // Unlike Python's int, the result is an int64_t, so a well-formed number beyond its range is a
  // ValueError.
  EXPECT_THROW(py::to_int("99999999999999999999"), ValueError);
}

// Floats are cut toward zero, so -2.9 gives -2. A string value is parsed as text. A wrong kind of
// value raises TypeError, whereas NaN has the right kind but no integer value and raises
// ValueError.
TEST(PyInt, FromValues) {
  struct Case {
    Json v;
    int64_t want;
  } cases[] = {
      {2.9, 2}, {-2.9, -2}, {true, 1}, {false, 0}, {42, 42}, {"  5", 5}, {-0.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(py::to_int(c.v), c.want) << c.v.dump();
  EXPECT_THROW(py::to_int(Json(nullptr)), TypeError);
  EXPECT_THROW(py::to_int(Json::array()), TypeError);
  EXPECT_THROW(py::to_int(Json(std::nan(""))), ValueError);
  try {
    py::to_int(Json(nullptr));
  } catch (const TypeError& e) {
    EXPECT_EQ(e.message(),
              "int() argument must be a string, a bytes-like object or a real number, not "
              "'NoneType'");
  }
  // The try form gives nullopt both for text that does not parse and for a value of the wrong
  // kind.
  EXPECT_EQ(py::try_int(Json("x")), std::nullopt);
  EXPECT_EQ(py::try_int(Json(nullptr)), std::nullopt);
  EXPECT_EQ(py::try_int(Json("8")), 8);
}

// Out-of-range exponents are no error: 1e-400 becomes 0.0 and 1e400 infinity.
TEST(PyFloat, FromTexts) {
  struct Case {
    std::string in;
    double want;
  } cases[] = {
      {"1.5", 1.5},      {" 2 ", 2.0},    {"1e3", 1000.0}, {"+1E+2", 100.0}, {".5", 0.5},
      {"5.", 5.0},       {"1_0.5", 10.5}, {"1e-400", 0.0}, {"０.５", 0.5},   {"-0", -0.0},
      {"0.1", 0.1},
  };
  for (const auto& c : cases) EXPECT_EQ(py::to_float(c.in), c.want) << c.in;
  EXPECT_EQ(py::to_float(" -inf "), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(py::to_float("Infinity"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(py::to_float("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(py::to_float("nan")));
  EXPECT_TRUE(std::isnan(py::to_float("-NaN")));

  // Hex is refused although strtod would read it, and so is text with a valid start, such as
  // "infinit" or "1.2.3".
  const char* bad[] = {"", "1e", "e5", "1.2.3", "1_", "abc", "infinit", "1_e5", ".", "0x10", "1,5"};
  for (const char* s : bad) EXPECT_THROW(py::to_float(std::string_view(s)), ValueError) << s;
  try {
    py::to_float("1.5x");
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "could not convert string to float: '1.5x'");
  }
}

TEST(PyFloat, FromValues) {
  EXPECT_EQ(py::to_float(Json(3)), 3.0);
  EXPECT_EQ(py::to_float(Json(true)), 1.0);
  EXPECT_EQ(py::to_float(Json(" 2.5")), 2.5);
  EXPECT_THROW(py::to_float(Json(nullptr)), TypeError);
  EXPECT_THROW(py::to_float(Json::object()), TypeError);
  EXPECT_EQ(py::try_float(Json("x")), std::nullopt);
  EXPECT_EQ(py::try_float(Json("1e3")), 1000.0);
}
