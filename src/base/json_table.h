// A constant Json table made the first time it is read, then kept: a namespace-scope name
// that costs nothing before main. The function handed in builds the table once (a static of
// its own) and returns it.
#pragma once

#include <cstddef>
#include <string>

#include "base/json.h"

namespace orvane {

class JsonTable {
 public:
  constexpr explicit JsonTable(const Json& (*table)()) : table_(table) {}
  const Json& json() const { return table_(); }
  operator const Json&() const { return table_(); }
  auto items() const { return table_().items(); }
  size_t size() const { return table_().size(); }
  bool contains(const std::string& key) const { return table_().contains(key); }
  // The entry of a key the table has.
  const Json& operator[](const std::string& key) const { return table_().at(key); }

 private:
  const Json& (*table_)();
};

}  // namespace orvane
