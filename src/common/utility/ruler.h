#pragma once
// Whether a policy patch can apply to a product at all: an installer is for a product
// that is absent, a patch for one that is present.
#include <memory>

#include "common/data/patch.h"

namespace halvo {

// 1: the product is installed; any other value: it is not.
using ProductPresence = int;

class IRuler {
 public:
  virtual ~IRuler() = default;
  // not_applicable (3) when type and presence do not fit, else the default state.
  virtual int Apply(const Patch& patch, ProductPresence presence, int defaultState) const = 0;
};

class Ruler final : public IRuler {
 public:
  int Apply(const Patch& patch, ProductPresence presence, int defaultState) const override;
};

namespace ruler {
std::unique_ptr<IRuler> MakeRuler();
}  // namespace ruler

}  // namespace halvo
