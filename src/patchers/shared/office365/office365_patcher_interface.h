#pragma once
// The Click-to-Run updater that the OPSWAT and catalog engines hand their Office 365 patches to.
// It is not a patch engine: an engine asks it, patch by patch, whether the patch is one it
// updates, and then lets it update the Office installation to the patch's version.
#include <cstdint>

#include "common/data/patch.h"
#include "common/settings/settings.h"

namespace halvo {

class IOffice365Patcher {
 public:
  virtual ~IOffice365Patcher() = default;
  // True for an Office 365 patch of type patch while the handling mode is Custom or
  // CustomKeltoPM: the engine then neither pre-downloads it nor installs it first itself.
  virtual bool IsOffice365Patch(const Patch& patch) = 0;
  // The configured Office365HandlingMode, as an int. After a failed Apply the engine installs the
  // patch its own way only under CustomKeltoPM.
  virtual int GetCustomHandlingMode() = 0;
  // Updates the installation to the patch's version; blocks until an outcome is reached (up to
  // timeoutSeconds for the update's processes, after fixed waits for the client and the update's
  // start and steps). True when the patch's version is installed, or staged and waiting for a
  // reboot: rebootRequired is then set (it is never cleared; callers start it false).
  virtual bool Apply(const Patch& patch, std::int64_t timeoutSeconds, bool allowUI, bool& rebootRequired) = 0;
  // True when the patch is an Office 365 patch whose version Click-to-Run has staged and which
  // waits for a reboot to finish; engines skip such a patch in their scan.
  virtual bool IsWaitingForReboot(const Patch& patch) = 0;
};

}  // namespace halvo
