#pragma once
// Failures that reach a report travel as a PatchError; result codes of the
// outside engines are described by SdkResultInfo rows.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace halvo {

struct PatchError {
  std::int32_t code = 0;  // 0 is success
  std::string message;

  PatchError() = default;
  PatchError(std::int32_t code, std::string message);
  // The message comes from the program's own code table.
  explicit PatchError(std::int32_t code);

  bool operator==(const PatchError&) const = default;
};

struct SdkResultInfo {
  std::int32_t code = 0;
  std::string shortId{};
  std::string description{};

  bool operator==(const SdkResultInfo&) const = default;
};

namespace patch_error {

// Codes the program reports itself (the tail of the code table).
inline constexpr std::int32_t kUnableToCloseProduct = static_cast<std::int32_t>(0x8A150103u);
inline constexpr std::int32_t kRebootRequired = static_cast<std::int32_t>(0x8A150109u);
// os-scan and os-apply on a system for which no OS patch source exists.
inline constexpr std::int32_t kNoOsPatchSource = 27;

// Fixed message of a program code; "Unknown Error Code" for codes without one.
std::string ErrorMessage(std::int32_t code);

// {"code": <int>, "message": <text>}
nlohmann::json ToJson(const PatchError& error);

// The SDK row of a code; {code, "KPM-Unknown", "Unknown Error"} when there is none.
SdkResultInfo LookupSdkResult(std::int32_t code);

// {"code": <decimal text>, "key": <short id>, "message": <description>}
nlohmann::json SdkResultToJson(const SdkResultInfo& info);

// Reads the three keys back into `info`. A "code" that is not a decimal text is
// logged and the code already held is kept; a non-object value or a non-text
// "key" or "message" raises the JSON library's type error.
void SdkResultFromJson(const nlohmann::json& value, SdkResultInfo& info);

}  // namespace patch_error

namespace sdk_result_info {
// The same object as patch_error::SdkResultToJson, written into `out`.
void ToJson(nlohmann::json& out, const SdkResultInfo& info);
}  // namespace sdk_result_info
}  // namespace halvo
