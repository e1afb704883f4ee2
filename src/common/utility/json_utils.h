#pragma once
// Lenient readers of JSON members shared by the policy reader and the catalog engine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halvo::json_utils {

// The deepest nesting of arrays and objects a document may have. Real documents are a few
// levels deep; the JSON library writes and compares documents recursively, so a deeper
// one could exhaust the stack when it is logged or stored.
inline constexpr std::size_t kMaxDocumentNesting = 512;

// Throws std::runtime_error when the text nests arrays and objects deeper than
// kMaxDocumentNesting, so that a reader refuses it as it refuses text that is not JSON.
// Run it before parsing; it looks at brackets outside strings only and never recurses.
void CheckDocumentNesting(std::string_view text);

// The same check, in the same pass telling whether the text has no white space outside its
// strings, so that it already is the compact form of the document it holds.
bool CheckDocumentNestingAndCompactness(std::string_view text);

// The member as text: a string as it is, an integer as the decimal digits of its low
// 32 bits read as a signed int; the default for anything else (not an object, key
// absent, null, boolean, fractional number, array, object). Never throws.
std::string GetStringOr(const nlohmann::json& value, const std::string& key, const std::string& defaultValue);
std::string GetStringOrLiteral(const nlohmann::json& value, const std::string& key, const char* defaultValue);

// A JSON number as a 32-bit integer: an integer inside the range as it is, a fractional number
// truncated toward zero when that lies inside the range. Empty for anything else, so that no
// value outside the range is converted (undefined for a double) or wrapped. Never throws.
std::optional<std::int32_t> ToInt32(const nlohmann::json& number);

}  // namespace halvo::json_utils
