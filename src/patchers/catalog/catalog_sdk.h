#pragma once
// The bridge to the maker's patch catalog: decrypts the content archives, finds a patch's package
// definition through the index, and runs the catalog script through the system PowerShell to
// detect a product, name its installer and install it. The script and the definitions are
// catalog data; nothing here interprets them.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/data/patch_error.h"
#include "common/utility/expected.h"
#include "common/utility/zip_archive.h"

namespace halvo {

class IProcessExecuter;
class ISystemInfoGetter;
class ISettings;
namespace catalog {
class Paths;
}

// Where the script is to act; written as "system" or "user" (any other value as "").
using ScriptContext = std::int32_t;
namespace script_context {
inline constexpr ScriptContext kSystem = 0;
inline constexpr ScriptContext kUser = 1;
}  // namespace script_context

// 1 installable, 2 upgradable, 3 up to date.
using DetectOutcome = std::int32_t;
// 1 installed, 2 installed and a reboot is pending, 3 downloaded.
using ApplyOutcome = std::int32_t;

namespace catalog_sdk {
inline constexpr DetectOutcome kInstallable = 1;
inline constexpr DetectOutcome kUpgradable = 2;
inline constexpr DetectOutcome kUpToDate = 3;
inline constexpr ApplyOutcome kInstalled = 1;
inline constexpr ApplyOutcome kInstalledRebootPending = 2;
inline constexpr ApplyOutcome kDownloaded = 3;
}  // namespace catalog_sdk

struct InstallerUrl {
  std::string installer_url;
  std::string hosted_url;  // may be empty
  std::string installer_sha256;
  std::string installer_name;
  bool valid = false;
  bool operator==(const InstallerUrl&) const = default;
};

class ICatalogSDK {
 public:
  virtual ~ICatalogSDK() = default;
  virtual tl::expected<void, PatchError> Initialize() = 0;
  virtual tl::expected<DetectOutcome, PatchError> Detect(const std::string& id, const std::string& architecture,
                                                         int context) = 0;
  virtual tl::expected<ApplyOutcome, PatchError> Apply(const std::string& id, const std::string& architecture,
                                                       int context, bool forceClose, const std::wstring& target) = 0;
  virtual tl::expected<InstallerUrl, PatchError> GetInstallerUrl(const std::string& id,
                                                                 const std::string& architecture, int context) = 0;
  // Decrypts the archive file into memory and opens it. Throws a standard exception on failure.
  virtual std::shared_ptr<IZipArchive> OpenArchive(const std::string& path) = 0;
};

namespace catalog_sdk {

enum class ScriptArgument : int {
  File = 0,
  Definition = 1,
  Arch = 2,
  Context = 3,
  Download = 4,
  Target = 5,
  Detect = 6,
  Apply = 7,
  ForceClose = 8,
  GetInstallerUrl = 9,
  Debug = 10,
};

// The catalog script's switches ("-file", "-definition", ...), keyed by argument.
const std::unordered_map<ScriptArgument, std::wstring>& ScriptArgumentNames();

// Archive entries the runner reads.
inline constexpr std::string_view kScriptEntry = "scripts/kelto-catalog.ps1";
inline constexpr std::string_view kIndexEntry = "index.csv";
// Base64 of 32 bytes.
inline constexpr std::size_t kArchiveKeyLength = 44;
inline constexpr std::int32_t kMinimumPowerShellMajor = 5;
inline constexpr std::int32_t kMinimumPowerShellMinor = 1;

inline constexpr std::int32_t kDefinitionNotFoundCode = 13;
inline constexpr std::int32_t kDownloadFailedCode = 17;
inline constexpr std::int32_t kApplyTimeoutCode = 19;
// A detect run that exits 0 did not answer the question; it is reported with this code of its
// own instead of 0 "Success" (outside the script's code range 0 to 48 and the 1000 series).
inline constexpr std::int32_t kDetectNoAnswerCode = 49;
inline constexpr std::string_view kDetectNoAnswerMessage = "Detect script ended without a detect result";
// A get-installer-URL run that exited 0 but whose answer is unusable, likewise.
inline constexpr std::int32_t kBadUrlAnswerCode = 50;
inline constexpr std::string_view kBadUrlAnswerMessage = "Catalog script gave no usable installer URL";
// The largest installer-URL answer file read: libcurl takes no URL beyond 8,000,000 bytes, so a
// larger answer can hold no usable URL, and is not read into memory at all.
inline constexpr std::uintmax_t kMaxUrlAnswerBytes = 8ull * 1024 * 1024;
// An apply run that exits 0 reported none of its outcomes; a failed patch must not read 0 "Success".
inline constexpr std::int32_t kApplyNoResultCode = 51;
inline constexpr std::string_view kApplyNoResultMessage = "Apply script ended without an apply result";

// A working file of a script run (the script, the definition, the answer file) that could not be
// written whole: nothing runs; the file and the system's reason follow.
inline constexpr std::int32_t kWorkingFileFailedCode = 1;
inline constexpr std::string_view kWorkingFileFailedMessage = "Failed to write catalog working file [{}]: {}";

inline constexpr std::string_view kMissingKeyMessage =
    "Catalog archive key is not configured (registry value CatalogArchiveKey of the agent key)";
inline constexpr std::string_view kInvalidKeyMessage =
    "Catalog archive key is not valid: expected 44 characters of Base64";
// A well-formed key that does not turn an archive into a readable ZIP archive (the cipher has no
// integrity check, so a wrong key and a damaged archive look the same); the archive's path and
// the reason follow.
inline constexpr std::string_view kKeyDoesNotOpenMessage = "Catalog archive key does not open the archive {}: {}";

// True for exactly 44 characters of standard Base64 that encode 32 bytes.
bool IsValidArchiveKey(std::string_view key);
// The message of a failed initialisation: kKeyDoesNotOpenMessage while an archive was being
// opened (archivePath not empty) and its file could be read and was long enough; otherwise the
// error's own text.
std::string InitializationFailure(const std::string& archivePath, const std::exception& error);
// The key from the agent's registry settings, empty when the value is absent.
std::optional<std::string> ReadArchiveKey(ISettings& settings);

// The text of a script exit code; "Undefined error" for 3 and codes outside 0 to 48.
std::string_view ExitCodeMessage(std::int32_t code);
// As ExitCodeMessage, with the texts of the three negative apply codes.
std::string_view ApplyExitMessage(std::int32_t code);
tl::expected<DetectOutcome, PatchError> DetectResultFromExitCode(std::int32_t code);
tl::expected<ApplyOutcome, PatchError> ApplyResultFromExitCode(std::int32_t code);
// "system", "user" or "".
std::wstring ContextText(int context);
// Adds the rows of an "index.csv" to the map (header skipped, rows with an empty field logged and
// skipped, a later id replacing an earlier one). Throws the reader's error on a malformed row;
// the rows before it stay.
void ParseIndex(const std::vector<std::uint8_t>& bytes, std::unordered_map<std::string, std::string>& index);
// Fills the record from the script's URL answer; valid only when the three required texts are
// present and not empty. Raises KELTO_CATALOG_BAD_URL_JSON otherwise.
void ReadInstallerUrl(const nlohmann::json& document, InstallerUrl& record);

std::unique_ptr<ICatalogSDK> MakeCatalogSdk(std::shared_ptr<IProcessExecuter> executer,
                                            std::shared_ptr<ISystemInfoGetter> systemInfo,
                                            std::shared_ptr<catalog::Paths> paths,
                                            std::optional<std::string> archiveKey);

}  // namespace catalog_sdk

class CatalogSDK : public ICatalogSDK {
 public:
  CatalogSDK(std::shared_ptr<IProcessExecuter> executer, std::shared_ptr<ISystemInfoGetter> systemInfo,
             std::shared_ptr<catalog::Paths> paths, std::optional<std::string> archiveKey);

  tl::expected<void, PatchError> Initialize() override;
  tl::expected<DetectOutcome, PatchError> Detect(const std::string& id, const std::string& architecture,
                                                 int context) override;
  tl::expected<ApplyOutcome, PatchError> Apply(const std::string& id, const std::string& architecture, int context,
                                               bool forceClose, const std::wstring& target) override;
  tl::expected<InstallerUrl, PatchError> GetInstallerUrl(const std::string& id, const std::string& architecture,
                                                         int context) override;
  std::shared_ptr<IZipArchive> OpenArchive(const std::string& path) override;

  // The package definition's text, or "" (the reason is logged).
  std::string GetPatchDefinition(const std::string& id);
  // Fills the index from the manifest archive's "index.csv"; never throws.
  void LoadIndex();
  const std::unordered_map<std::string, std::string>& Index() const { return index_; }

 private:
  enum class Operation { Detect, GetInstallerUrl, Apply };
  static std::string_view OperationName(Operation operation);

  tl::expected<void, PatchError> CheckPowerShellVersion();
  // Writes the working files, runs the script, removes them again; the operation's arguments
  // come after the common ones. Returns the exit code, or the definition or working-file failure.
  tl::expected<int, PatchError> RunScript(Operation operation, const std::string& id,
                                          const std::vector<std::wstring>& arguments,
                                          std::string* urlAnswer);
  void AddDebugArgument(std::vector<std::wstring>& arguments) const;

  std::string script_;
  std::shared_ptr<IProcessExecuter> executer_;
  std::shared_ptr<ISystemInfoGetter> systemInfo_;
  std::shared_ptr<catalog::Paths> paths_;
  std::unordered_map<std::string, std::string> index_;
  std::shared_ptr<IZipArchive> manifest_;
  std::optional<std::string> archiveKey_;
};

}  // namespace halvo
