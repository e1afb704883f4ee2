/*
 * Methods of Patch that answer questions about the type and signatures, and produce the long log
 * line. That line turns the integer enumeration fields and provider values into names through the
 * patch_types name functions.
 */
#include "common/data/patch.h"

#include <algorithm>
#include <utility>

#include "common/data/patch_types.h"

namespace halvo {

bool Patch::IsPatch() const { return type == std::to_underlying(PatchType::Patch); }

std::vector<std::int32_t> Patch::GetSignatureIds() const {
  std::vector<std::int32_t> ids;
  // Reserves once; ids come out in signature order, with any duplicates kept.
  ids.reserve(signatures.size());
  for (const auto& signature : signatures) ids.push_back(signature.id);
  return ids;
}

bool Patch::FindSignatureBackgroundPatching(std::int32_t signatureId) const {
  const auto found = std::find_if(signatures.begin(), signatures.end(),
                                  [signatureId](const PatchSignature& s) { return s.id == signatureId; });
  return found != signatures.end() && found->backgroundPatching;
}

std::string Patch::ToString() const {
  std::string providersText;
  for (const int provider : providers) {
    // Joins with a bare comma. Because std::set iterates in ascending order, providers {3, 1}
    // print as the name of 1, then the name of 3.
    if (!providersText.empty()) providersText += ',';
    providersText += patch_types::LibraryName(provider);
  }
  return fmt::format(
      "PatchId[{}], Title[{}], AvailableVersion[{}], Architecture[{}], Type[{}], Providers[{}], "
      "LibraryPatchId[{}], Impact[{}]",
      id, title, availableVersion, patch_types::ArchitectureName(architecture), patch_types::PatchTypeName(type),
      providersText, libraryPatchId, patch_types::ImpactName(impact));
}

}  // namespace halvo
