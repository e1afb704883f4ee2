/*
 * Guards JSON text before it is parsed and reads object members leniently. One linear pass over
 * the raw text counts the depth of brackets and notes white space, stepping over string contents
 * so that brackets and blanks inside strings are ignored. The member readers turn integers and
 * fractional numbers into 32-bit values, or into their text, without ever throwing.
 */
#include "common/utility/json_utils.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace halvo::json_utils {

bool CheckDocumentNestingAndCompactness(std::string_view text) {
  std::size_t depth = 0;
  bool compact = true;
  const std::size_t size = text.size();
  const char* data = text.data();
  for (std::size_t i = 0; i < size; ++i) {
    switch (data[i]) {
      case '"':
        // Up to the closing quote; a backslash takes the character after it along. Strings are
        // most of a document: memchr finds their ends many characters at a time.
        for (++i; i < size;) {
          // The closing quote is looked for first, and then only the stretch before it is searched
          // for a backslash. For "a\"b", the first quote found is the escaped one. A backslash
          // lies before it, so the scan resumes two bytes past that backslash and goes on to the
          // real closing quote.
          const auto* quote = static_cast<const char*>(std::memchr(data + i, '"', size - i));
          // An unterminated string runs to the end of the text.
          const std::size_t end = quote != nullptr ? static_cast<std::size_t>(quote - data) : size;
          const auto* backslash = static_cast<const char*>(std::memchr(data + i, '\\', end - i));
          if (backslash == nullptr) {
            // This leaves i on the closing quote; the outer loop's ++i steps past it.
            i = end;
            break;
          }
          // A backslash in the last byte pushes i beyond size, which ends both loops.
          i = static_cast<std::size_t>(backslash - data) + 2;
        }
        break;
      case '[':
      case '{':
        // Depth is raised before the check, so 512 levels pass and the 513th opening bracket
        // throws.
        if (++depth > kMaxDocumentNesting) {
          throw std::runtime_error(
              fmt::format("The document is nested deeper than {} levels (at byte {})", kMaxDocumentNesting, i));
        }
        break;
      case ']':
      case '}':
        // Surplus closing brackets are ignored so that depth cannot wrap below zero.
        if (depth > 0) --depth;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        compact = false;
        break;
      default:
        break;
    }
  }
  return compact;
}

void CheckDocumentNesting(std::string_view text) { (void)CheckDocumentNestingAndCompactness(text); }

std::string GetStringOr(const nlohmann::json& value, const std::string& key, const std::string& defaultValue) {
  try {
    if (!value.is_object()) return defaultValue;
    const auto member = value.find(key);
    if (member == value.end() || member->is_null()) return defaultValue;
    if (member->is_string()) return member->get_ref<const std::string&>();
    if (member->is_number_unsigned()) {
      // Only the low 32 bits are kept and read as signed: 4294967295 gives "-1" and 2147483648
      // gives "-2147483648".
      return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get<std::uint64_t>())));
    }
    if (member->is_number_integer()) {
      return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get<std::int64_t>())));
    }
  } catch (...) {
  }
  return defaultValue;
}

std::optional<std::int32_t> ToInt32(const nlohmann::json& number) {
  constexpr double kLowerBound = -2147483648.0;  // -2^31
  constexpr double kUpperBound = 2147483648.0;   // 2^31
  if (number.is_number_float()) {
    // The value is truncated before the range test. 2147483647.9 becomes 2147483647 and is
    // accepted, while 2147483648.0 is refused.
    const double value = std::trunc(number.get<double>());
    // Written as a negation so that NaN, which fails every comparison, is refused too.
    if (!(value >= kLowerBound && value < kUpperBound)) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  if (number.is_number_unsigned()) {
    const auto value = number.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  if (number.is_number_integer()) {
    const auto value = number.get<std::int64_t>();
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }
  return std::nullopt;
}

std::string GetStringOrLiteral(const nlohmann::json& value, const std::string& key, const char* defaultValue) {
  // A null default becomes an empty string rather than being handed to the std::string
  // constructor.
  return GetStringOr(value, key, defaultValue != nullptr ? std::string(defaultValue) : std::string());
}

}  // namespace halvo::json_utils
