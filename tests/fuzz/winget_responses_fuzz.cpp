// The answers of the winget wrapper library: the error member, the list answer's product table
// and the upgrade answer's per-product errors, read as the engine reads them, and the answer
// written for the log with its URL credentials masked.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/utility/json_utils.h"
#include "common/utility/string_utils.h"
#include "patchers/winget/winget_requests.h"
#include "patchers/winget/winget_sdk.h"
#include "support/fuzz_support.h"

namespace {

using nlohmann::json;
namespace responses = halvo::winget::responses;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = halvo::fuzz::AsText(data, size);
  // The bridge refuses a deeper answer before it parses it.
  try {
    halvo::json_utils::CheckDocumentNesting(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const auto value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  halvo::string_utils::MaskUrlCredentials(value.dump(2, ' ', false, json::error_handler_t::replace));
  try {
    halvo::winget_sdk::GetError(value);
  } catch (const json::exception&) {
  }
  if (responses::IsUnusable(value)) return 0;
  try {
    const auto table = responses::ParseProducts(value);
    for (const auto& [id, records] : table.ById()) table.Find(id);
  } catch (const json::exception&) {
  }
  // The upgrade answer: each product read on its own, a bad one skipped.
  try {
    for (const auto& product : value.at("products")) {
      try {
        product.at("id").get<std::string>();
        responses::ReadProductError(product);
      } catch (const json::exception&) {
      }
    }
  } catch (const json::exception&) {
  }
  return 0;
}
