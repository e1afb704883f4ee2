#pragma once
// A JSON text of arrays nested depth levels deep: valid, tiny, and deeper than any reader
// of outside answers may walk.
#include <cstddef>
#include <string>

namespace halvo::test {

// Far deeper than the nesting limit: the depth at which the unguarded readers crashed.
inline constexpr std::size_t kCrashingDepth = 100'000;

inline std::string DeeplyNested(std::size_t depth = kCrashingDepth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace halvo::test
