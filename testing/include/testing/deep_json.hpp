// JSON texts nested to a chosen depth, for tests of the nesting limit.
#pragma once

#include <cstddef>
#include <string>

namespace qm::testing {

// "[[…]]": `depth` arrays, each inside the one before.
inline std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// {"a":{"a":…{"a":1}…}}: `depth` objects, each inside the one before.
inline std::string nested_objects(std::size_t depth) {
  std::string out;
  out.reserve(depth * 6 + 1);
  for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
  out += '1';
  out.append(depth, '}');
  return out;
}

}  // namespace qm::testing
