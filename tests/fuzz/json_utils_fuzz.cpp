// The lenient member readers the document readers share, over every member of any
// JSON value and over a member name that is absent.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/utility/json_utils.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No exceptions: the readers are asked about whatever the parser accepted.
  const auto value = nlohmann::json::parse(halvo::fuzz::AsText(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  halvo::json_utils::GetStringOr(value, "", "default");
  halvo::json_utils::GetStringOrLiteral(value, "absent", nullptr);
  const auto visit = [](const nlohmann::json& object) {
    if (!object.is_object()) return;
    for (const auto& [key, member] : object.items()) {
      halvo::json_utils::GetStringOr(object, key, "default");
      halvo::json_utils::GetStringOrLiteral(object, key, nullptr);
    }
  };
  visit(value);
  if (value.is_array()) {
    for (const auto& item : value) visit(item);
  }
  return 0;
}
