#pragma once
// The context that the patch engines' per-patch log lines carry:
// "[operation|patch id|title, PRODUCT, lib:N, prod:M]", the optional parts only when known.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace halvo {

struct PatchLogContext {
  std::string operation = "Unknown";
  std::string patchId = "000";
  std::string productName = "UnknownProduct";
  std::optional<bool> isProduct{};  // true: ", PRODUCT", false: ", PATCH"
  std::optional<std::int32_t> libraryId{};
  std::optional<std::int32_t> productId{};

  std::string ToString() const;
};

}  // namespace halvo

template <>
struct fmt::formatter<halvo::PatchLogContext> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const halvo::PatchLogContext& context, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(context.ToString(), ctx);
  }
};
