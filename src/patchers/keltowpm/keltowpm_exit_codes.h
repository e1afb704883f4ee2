#pragma once
// What the KeltoWPM tool's exit codes mean, in the tool's own words.
#include <cstdint>
#include <span>
#include <string_view>

namespace halvo::keltowpm {

struct WpmExitCode {
  std::int32_t code;
  std::string_view text;
};

inline constexpr std::int32_t kWpmSuccess = 0;
inline constexpr std::int32_t kWpmSuccessRebootExpected = -1000;
inline constexpr std::string_view kUnknownWpmErrorCode = "Unknown WPM error code";

// The table's text for the code, kUnknownWpmErrorCode for a code it lacks.
std::string_view GetWpmErrorMessage(std::int32_t code) noexcept;

// The whole table, in its order.
std::span<const WpmExitCode> WpmExitCodes() noexcept;

}  // namespace halvo::keltowpm
