// Table cases over small outlines: the input record, the fix texts expected whole, and the
// values expected at JSON pointers afterwards ("" for the whole record; kAbsent for a key
// that must not be there).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace orvane::testing_support {

struct At {
  std::string pointer;
  std::optional<std::string> json;
};
inline const std::optional<std::string> kAbsent;

inline void expect_at(const Json& doc, const std::vector<At>& want, const std::string& what) {
  for (const auto& w : want) {
    const Json::json_pointer p(w.pointer);
    if (!w.json) {
      EXPECT_FALSE(doc.contains(p)) << what << ": " << w.pointer << " should be absent";
      continue;
    }
    if (!doc.contains(p)) {
      ADD_FAILURE() << what << ": nothing at " << w.pointer;
      continue;
    }
    EXPECT_EQ(dump_stream(doc.at(p)), dump_stream(parse_json(*w.json))) << what << " at '"
                                                                         << w.pointer << "'";
  }
}

// Runs `step` expecting a failure of `kind`; returns its message.
inline std::string expect_failure(const std::function<void()>& step, const std::string& kind,
                                  const std::string& what) {
  try {
    step();
  } catch (const Exception& e) {
    EXPECT_EQ(e.kind(), kind) << what << ": " << e.what();
    return e.what();
  }
  ADD_FAILURE() << what << ": no failure";
  return "";
}

}  // namespace orvane::testing_support
