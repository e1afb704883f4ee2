/*
 * Builds the bracketed text that the fmt formatter for PatchLogContext prints.
 */
#include "patchers/opswat/patch_log_context.h"

namespace halvo {

std::string PatchLogContext::ToString() const {
  const std::string kind = isProduct ? (*isProduct ? ", PRODUCT" : ", PATCH") : "";
  const std::string library = libraryNumber ? fmt::format(", lib:{}", *libraryNumber) : "";
  const std::string product = productNumber ? fmt::format(", prod:{}", *productNumber) : "";
  // For example, operation "apply", id "P1", title "Chrome", isProduct false and libraryNumber 1
  // with no product number give "[apply|P1|Chrome, PATCH, lib:1]".
  return fmt::format("[{}|{}|{}{}{}{}]", operation, patchId, title, kind, library, product);
}

}  // namespace halvo
