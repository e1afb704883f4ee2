#pragma once
// Lenient readers of JSON members shared by the policy reader and the catalog engine.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace halvo::json_utils {

// The member as text: a string as it is, an integer as the decimal digits of its low
// 32 bits read as a signed int; the default for anything else (not an object, key
// absent, null, boolean, fractional number, array, object). Never throws.
std::string GetStringOr(const nlohmann::json& value, const std::string& key, const std::string& defaultValue);
std::string GetStringOrLiteral(const nlohmann::json& value, const std::string& key, const char* defaultValue);

}  // namespace halvo::json_utils
