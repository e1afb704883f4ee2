#pragma once
// Classifications of the patch data. Records keep them as plain ints so that a
// value outside a table survives unchanged; the name tables turn them into the
// texts used by JSON documents, reports and log lines.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace halvo {

enum class Architecture : int { Unknown = 0, X86 = 1, X64 = 2, Arm = 3, Arm64 = 4, Neutral = 5 };

enum class Impact : int { Unknown = 0, Critical = 1, Recommended = 2, Optional = 3 };

enum class PatchAction : int { Insert = 0, Update = 1, Delete = 2 };

enum class PatchState : int { Unknown = 0, Patched = 1, NotPatched = 2, NotApplicable = 3 };

enum class ApprovalStatus : int {
  Unknown = 0,
  Approved = 1,
  Manual = 2,
  Rejected = 3,
  Installed = 4,
  Failed = 5,
  PendingRing = 6
};

enum class OsPatchType : int { Unknown = 0, Security = 1, Optional = 2 };

enum class InstallScope : int { None = 0, Machine = 1, User = 2 };

// The values double as the engine keys of the provider map.
enum class PatchLibrary : int { Unknown = 0, Opswat = 1, Catalog = 2, Winget = 3, KeltoWpm = 4 };

enum class PatchType : int { Unknown = 0, Installer = 1, Patch = 2 };

enum class ApprovalRule : int { Unknown = 0, Auto = 1, Manual = 2, Reject = 3 };

enum class InstallRule : int { Unknown = 0, Install = 1, Ignore = 2, NotApplicable = 3 };

namespace patch_types {

// The values as the int fields of the shared records carry them.
inline constexpr int kOpswat = static_cast<int>(PatchLibrary::Opswat);
inline constexpr int kCatalog = static_cast<int>(PatchLibrary::Catalog);
inline constexpr int kWinget = static_cast<int>(PatchLibrary::Winget);
inline constexpr int kKeltoWpm = static_cast<int>(PatchLibrary::KeltoWpm);
inline constexpr int kApproved = static_cast<int>(ApprovalStatus::Approved);
inline constexpr int kRejected = static_cast<int>(ApprovalStatus::Rejected);
inline constexpr int kInstalled = static_cast<int>(ApprovalStatus::Installed);
inline constexpr int kFailed = static_cast<int>(ApprovalStatus::Failed);
inline constexpr int kPendingRing = static_cast<int>(ApprovalStatus::PendingRing);
inline constexpr int kInstaller = static_cast<int>(PatchType::Installer);
inline constexpr int kPatch = static_cast<int>(PatchType::Patch);

// Written name of a value: the first name the table gives it, "unknown" otherwise.
const std::string& ArchitectureName(int value);
const std::string& ImpactName(int value);
const std::string& ActionName(int value);
const std::string& PatchStateName(int value);
const std::string& ApprovalStatusName(int value);
const std::string& OsPatchTypeName(int value);
const std::string& LibraryName(int value);
const std::string& PatchTypeName(int value);

// Value of a name, compared case-insensitively over the whole text (no
// trimming); 0 when no name of the table matches.
int ParseArchitecture(std::string_view name);
int ParseImpact(std::string_view name);
int ParseScope(std::string_view name);
int ParseApprovalStatus(std::string_view name);
int ParseLibrary(std::string_view name);
int ParsePatchType(std::string_view name);
int ParseApprovalRule(std::string_view name);
int ParseInstallRule(std::string_view name);

}  // namespace patch_types
}  // namespace halvo

// Enumeration values print by their written names in "{}" holes.
#define HALVO_ENUM_NAME_FORMATTER(Enum, NameFunction)                                     \
  template <>                                                                             \
  struct fmt::formatter<halvo::Enum> : fmt::formatter<std::string_view> {                 \
    template <typename FormatContext>                                                     \
    auto format(halvo::Enum value, FormatContext& ctx) const {                            \
      return fmt::formatter<std::string_view>::format(                                    \
          halvo::patch_types::NameFunction(std::to_underlying(value)), ctx);              \
    }                                                                                     \
  };

HALVO_ENUM_NAME_FORMATTER(Architecture, ArchitectureName)
HALVO_ENUM_NAME_FORMATTER(Impact, ImpactName)
HALVO_ENUM_NAME_FORMATTER(PatchAction, ActionName)
HALVO_ENUM_NAME_FORMATTER(PatchState, PatchStateName)
HALVO_ENUM_NAME_FORMATTER(ApprovalStatus, ApprovalStatusName)
HALVO_ENUM_NAME_FORMATTER(OsPatchType, OsPatchTypeName)
HALVO_ENUM_NAME_FORMATTER(PatchLibrary, LibraryName)
HALVO_ENUM_NAME_FORMATTER(PatchType, PatchTypeName)

#undef HALVO_ENUM_NAME_FORMATTER
