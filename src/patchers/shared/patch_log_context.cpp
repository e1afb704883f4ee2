/*
 * Builds the bracketed log prefix, e.g. "[Install|42|Editor, PATCH, lib:3]" when isProduct is
 * false, libraryId is 3 and productId is unset.
 */
#include "patchers/shared/patch_log_context.h"

namespace halvo {

std::string PatchLogContext::ToString() const {
  std::string text = fmt::format("[{}|{}|{}", operation, patchId, productName);
  if (isProduct) text += *isProduct ? ", PRODUCT" : ", PATCH";
  if (libraryId) text += fmt::format(", lib:{}", *libraryId);
  if (productId) text += fmt::format(", prod:{}", *productId);
  text += "]";
  return text;
}

}  // namespace halvo
