#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <system_error>

#include "base/errors.h"
#include "web/errors.h"

using namespace orvane;
using namespace orvane::web;

namespace {

TEST(CnError, MessageForms) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string prefix, want;
  } cases[] = {
      {"value, no prefix", [] { throw ValueError("bad"); }, "", "参数值无效：bad"},
      {"value, prefix", [] { throw ValueError("bad"); }, "读取失败", "读取失败：参数值无效（bad）"},
      {"empty message", [] { throw ValueError(""); }, "", "参数值无效："},
      {"empty message, prefix", [] { throw ValueError(""); }, "读取失败", "读取失败：参数值无效（）"},
      {"most specific kind", [] { throw ConnectionRefusedError("port 8188"); }, "", "连接被拒绝（服务未启动）：port 8188"},
      {"kind not in the table", [] { throw LookupError("x"); }, "", "LookupError：x"},
      {"json decode", [] { throw JSONDecodeError("Expecting value"); }, "", "数据格式错误（JSON解析失败）：Expecting value"},
      {"timeout", [] { throw TimeoutError("60s"); }, "", "请求超时：60s"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "", "内存不足：std::bad_alloc"},
      {"std::out_of_range", [] { throw std::out_of_range("idx"); }, "", "索引超出范围：idx"},
      {"std::runtime_error", [] { throw std::runtime_error("r"); }, "", "运行时错误：r"},
      {"not implemented", [] { throw NotImplementedError("n"); }, "", "功能暂未实现：n"},
      {"client connection", [] { throw RequestConnectionError("无法连接 x"); }, "确认阶段失败",
       "确认阶段失败：网络连接失败（无法连接 x）"},
      {"client time-out", [] { throw Timeout("读取超时"); }, "", "请求超时：读取超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      FAIL();
    } catch (const std::exception& e) {
      auto [msg, tb] = cn_error(e, c.prefix);
      EXPECT_EQ(msg, c.want);
      EXPECT_NE(tb.find("web_errors_test.cpp"), std::string::npos) << tb;
      EXPECT_EQ(tb.rfind("Traceback (most recent call last):\n", 0), 0u);
    }
  }
}

TEST(CnError, KindsOfLibraryFailures) {
  auto kind_of = [](auto&& raise) -> std::string {
    try {
      raise();
    } catch (const std::exception& e) {
      return failure_kind(e);
    }
    return "";
  };
  namespace fs = std::filesystem;
  EXPECT_EQ(kind_of([] { (void)fs::file_size("/nonexistent/orvane/x"); }), "FileNotFoundError");
  EXPECT_EQ(kind_of([] { throw std::system_error(std::make_error_code(std::errc::connection_reset)); }),
            "ConnectionResetError");
  EXPECT_EQ(kind_of([] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); }),
            "PermissionError");
  EXPECT_EQ(kind_of([] { Json j = Json::parse("{"); (void)j; }), "JSONDecodeError");
  EXPECT_EQ(kind_of([] { (void)Json::object().at("missing"); }), "KeyError");
  EXPECT_EQ(kind_of([] { (void)Json::array().at(3); }), "IndexError");
  EXPECT_EQ(kind_of([] { (void)Json("s").get<int>(); }), "TypeError");
  EXPECT_EQ(ERR_TYPE_MAP.size(), 30u);
}

}  // namespace
