#pragma once
// An operating-system patch source for one package-manager family. None is part of
// this program; the OS patch manager drives whatever source it is given.
#include <vector>

#include "common/data/os_patch.h"

namespace halvo {

class IOSPatcher {
 public:
  virtual ~IOSPatcher() = default;
  // Every missing patch, keyed by its id; the map counts only when the code is 0.
  virtual OSScanResult Scan() = 0;
  // Installs the entries; one result per patch tried when the code is 0.
  virtual OSApplyResult Apply(const std::vector<OSPatchReportEntry>& entries) = 0;
};

}  // namespace halvo
