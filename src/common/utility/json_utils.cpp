#include "common/utility/json_utils.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace halvo::json_utils {

std::string GetStringOr(const nlohmann::json& value, const std::string& key, const std::string& defaultValue) {
  try {
    if (!value.is_object()) return defaultValue;
    const auto member = value.find(key);
    if (member == value.end() || member->is_null()) return defaultValue;
    if (member->is_string()) return member->get_ref<const std::string&>();
    if (member->is_number_unsigned()) {
      return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get<std::uint64_t>())));
    }
    if (member->is_number_integer()) {
      return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get<std::int64_t>())));
    }
  } catch (...) {
  }
  return defaultValue;
}

std::string GetStringOrLiteral(const nlohmann::json& value, const std::string& key, const char* defaultValue) {
  return GetStringOr(value, key, defaultValue != nullptr ? std::string(defaultValue) : std::string());
}

}  // namespace halvo::json_utils
