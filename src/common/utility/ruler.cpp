/*
 * Decides whether a patch can apply, given whether its product is installed. An installer against
 * an installed product, or a patch against an absent one, gives NotApplicable. Any other
 * combination returns the caller's defaultState unchanged.
 */
#include "common/utility/ruler.h"

#include "common/data/patch_types.h"

namespace halvo {

int Ruler::Apply(const Patch& patch, ProductPresence presence, int defaultState) const {
  constexpr ProductPresence kInstalled = 1;
  const auto notApplicable = static_cast<int>(PatchState::NotApplicable);
  // For example, with presence 1 and an Installer patch the result is NotApplicable, while with
  // presence 0 a Patch is NotApplicable.
  if (presence == kInstalled) {
    return patch.type == static_cast<int>(PatchType::Installer) ? notApplicable : defaultState;
  }
  return patch.type == static_cast<int>(PatchType::Patch) ? notApplicable : defaultState;
}

namespace ruler {
std::unique_ptr<IRuler> MakeRuler() { return std::make_unique<Ruler>(); }
}  // namespace ruler

}  // namespace halvo
