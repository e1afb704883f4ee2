#pragma once
// The context that the patch engines' per-patch log lines carry:
// "[operation|patch id|title, PRODUCT, lib:N, prod:M]", the optional parts only when known.
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace halvo {

struct PatchLogContext {
  std::string operation;
  std::string patchId;
  std::string title;
  std::optional<bool> isProduct{};  // true: ", PRODUCT", false: ", PATCH"
  std::optional<std::int64_t> libraryNumber{};
  std::optional<std::int64_t> productNumber{};

  std::string ToString() const;
};

}  // namespace halvo

template <>
struct fmt::formatter<halvo::PatchLogContext> : fmt::formatter<std::string> {
  template <typename Context>
  auto format(const halvo::PatchLogContext& context, Context& ctx) const {
    return fmt::formatter<std::string>::format(context.ToString(), ctx);
  }
};
