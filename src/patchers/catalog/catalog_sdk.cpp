/*
 * Runs the catalog's PowerShell script against one patch definition at a time and turns its exit
 * codes into detect, apply and installer-URL results. Initialize decrypts the script and manifest
 * archives with the archive key, keeps the script text and the manifest, and loads the manifest's
 * CSV index from patch ID to definition path. GetPatchDefinition fails until a manifest is loaded.
 * Each Detect, Apply or GetInstallerUrl call goes through RunScript, which writes the script, the
 * definition and, for URL requests, an empty answer file under work names in the private working
 * folder. RunScript then swaps placeholder arguments for those paths, runs the script and removes
 * the files when it returns.
 */
#include "patchers/catalog/catalog_sdk.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#include <libfccp/csv.h>
#pragma GCC diagnostic pop
#include <nlohmann/json.hpp>

#include "common/global_names.h"
#include "common/logger/log_pieces.h"
#include "common/logger/logger.h"
#include "common/monitoring/distress_monitor.h"
#include "common/settings/settings.h"
#include "common/utility/crypto.h"
#include "common/utility/fileutils.h"
#include "common/utility/json_utils.h"
#include "common/utility/process_executer.h"
#include "common/utility/string_utils.h"
#include "common/utility/system_info_getter.h"
#include "common/utility/work_names.h"
#include "patchers/catalog/catalog_paths.h"

namespace halvo {
namespace catalog_sdk {
namespace {

constexpr std::string_view kUndefinedError = "Undefined error";
constexpr std::string_view kBadUrlJsonCode = "KELTO_CATALOG_BAD_URL_JSON";
constexpr int kDistressError = 2;

// Message for each script exit code, indexed by the code itself: code 17 gives "Download failed".
// ExitCodeMessage answers any code outside 0..48 with kUndefinedError, which also sits at index 3.
constexpr std::array<std::string_view, 49> kExitTexts = {
    "Success",
    "PowerShell error",
    "Main process crashed",
    kUndefinedError,
    "Script uses wrong process architecture",
    "Software up to date",
    "Software upgradable",
    "Software installable",
    "Software downloaded",
    "Software installed",
    "Pending reboot",
    "Software not installed",
    "Success: Software uninstalled",
    "Package definition file not found",
    "Failed to parse package definition",
    "Package definition missing required value",
    "Package definition consistency check failed",
    "Download failed",
    "Installation file not found",
    "Installation failed",
    "Failed to verify file hash",
    "Application running",
    "Application still running after force close attempt",
    "Installation missing process names",
    "Software architecture unsupported",
    "Script missing parameter",
    "Insufficient disk space",
    "Insufficient memory",
    "Invalid OS version",
    "OS requirements validation failed",
    "Unknown package definition operation",
    "Invalid version comparison in package definition",
    "Software version check failed",
    "Executable architecture check failed",
    "Software executable not found",
    "Software not an executable",
    "Software executable not valid file format",
    "Software architecture invalid",
    "Software architecture not implemented",
    "Software registry data is invalid",
    "Software invalid installer",
    "Conflicting architecture already installed",
    "Invalid software path",
    "Minimum TLS version not available",
    "Software uninstall string not found",
    "Software uninstall string is invalid",
    "Software uninstall failed",
    "Failed to create JSON output",
    "Compatible installer not found",
};

// Looks up switch text such as L"-arch"; at throws std::out_of_range for an argument missing from
// the table.
const std::wstring& Switch(ScriptArgument argument) { return ScriptArgumentNames().at(argument); }

// Swallows any exception from the monitor and only logs it, so a failed report never aborts the
// caller.
void CaptureDistress(std::string_view code, const std::string& message) {
  try {
    DistressMonitor::Instance().Capture(kDistressError, code, message);
  } catch (...) {
    HALVO_LOG_FATAL("Failed to capture distress message!");
  }
}

// Single-line dump with no indentation; invalid UTF-8 is replaced rather than raising an error, so
// bad bytes in an answer do not make the dump throw inside a catch block.
std::string CompactDump(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const std::unordered_map<ScriptArgument, std::wstring>& ScriptArgumentNames() {
  // Built once, on first call, in a function-local static. Each name gets a leading dash and is
  // widened, so ForceClose becomes L"-forceclose".
  static const auto table = [] {
    const std::pair<ScriptArgument, const char*> names[] = {
        {ScriptArgument::File, "file"},
        {ScriptArgument::Definition, "definition"},
        {ScriptArgument::Arch, "arch"},
        {ScriptArgument::Context, "context"},
        {ScriptArgument::Download, "download"},
        {ScriptArgument::Target, "target"},
        {ScriptArgument::Detect, "detect"},
        {ScriptArgument::Apply, "apply"},
        {ScriptArgument::ForceClose, "forceclose"},
        {ScriptArgument::GetInstallerUrl, "getinstallerurl"},
        {ScriptArgument::Debug, "debug"},
    };
    std::unordered_map<ScriptArgument, std::wstring> result;
    for (const auto& [argument, name] : names) {
      result.emplace(argument, string_utils::WidenAscii(fmt::format("-{}", name)));
    }
    return result;
  }();
  return table;
}

// Accepts only a key of exactly kArchiveKeyLength characters that ends in a single '=' pad. The
// last character must be '=' and the one before it must not be. Every character before the last
// must be A-Z, a-z, 0-9, '+' or '/'.
bool IsValidArchiveKey(std::string_view key) {
  if (key.size() != kArchiveKeyLength || key.back() != '=' || key[kArchiveKeyLength - 2] == '=') return false;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    const char c = key[i];
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!base64) return false;
  }
  return true;
}

// An empty stored key is reported as no key, so Initialize fails with the missing-key message
// rather than the invalid-key one.
std::optional<std::string> ReadArchiveKey(ISettings& settings) {
  auto key = settings.CatalogArchiveKey();
  if (key && key->empty()) return std::nullopt;
  return key;
}

// Negative or past-the-end codes map to kUndefinedError instead of indexing out of range.
std::string_view ExitCodeMessage(std::int32_t code) {
  if (code < 0 || code >= static_cast<std::int32_t>(kExitTexts.size())) return kUndefinedError;
  return kExitTexts[static_cast<std::size_t>(code)];
}

// Three negative apply codes get their own text. Every other code, including other negatives,
// falls through to the shared table.
std::string_view ApplyExitMessage(std::int32_t code) {
  switch (code) {
    case -2000: return "Error: download failed";
    case -3003: return "Error installation: app running";
    case -3004: return "Error installation: app running after force close";
    default: return ExitCodeMessage(code);
  }
}

// Each outcome has two codes, a low one and one from 1000 up: 6 and 1001 both mean upgradable.
// Exit 0 means the script ended without a detect answer. Any other code becomes an error carrying
// its table text, so 21 gives "Application running".
tl::expected<DetectOutcome, PatchError> DetectResultFromExitCode(std::int32_t code) {
  switch (code) {
    case 5:
    case 1000: return kUpToDate;
    case 6:
    case 1001: return kUpgradable;
    case 7:
    case 1002: return kInstallable;
    case 0: return tl::make_unexpected(PatchError(kDetectNoAnswerCode, std::string(kDetectNoAnswerMessage)));
    default: return tl::make_unexpected(PatchError(code, std::string(ExitCodeMessage(code))));
  }
}

// Same scheme as detect: 8/1000 downloaded, 9/1001 installed, 10/1002 installed with reboot
// pending. Exit 0 is an error with no result, and other codes take their text from
// ApplyExitMessage, so -3003 reads "Error installation: app running".
tl::expected<ApplyOutcome, PatchError> ApplyResultFromExitCode(std::int32_t code) {
  switch (code) {
    case 8:
    case 1000: return kDownloaded;
    case 9:
    case 1001: return kInstalled;
    case 10:
    case 1002: return kInstalledRebootPending;
    case 0: return tl::make_unexpected(PatchError(kApplyNoResultCode, std::string(kApplyNoResultMessage)));
    default: return tl::make_unexpected(PatchError(code, std::string(ApplyExitMessage(code))));
  }
}

// Only the system and user contexts have a name; any other value passes an empty string after the
// -context switch.
std::wstring ContextText(int context) {
  switch (context) {
    case script_context::kSystem: return L"system";
    case script_context::kUser: return L"user";
    default: return L"";
  }
}

// installer_url, installer_sha256 and installer_name must be present as strings, or at/get throws;
// hosted_url may be missing and then stays empty. record.valid is false when anything throws or
// any of the three required fields is empty. Each such case is reported to the distress monitor
// along with the document.
void ReadInstallerUrl(const nlohmann::json& document, InstallerUrl& record) {
  try {
    record.installer_url = document.at("installer_url").get<std::string>();
    record.hosted_url = json_utils::GetStringOr(document, "hosted_url", "");
    record.installer_sha256 = document.at("installer_sha256").get<std::string>();
    record.installer_name = document.at("installer_name").get<std::string>();
  } catch (const std::exception& e) {
    record.valid = false;
    CaptureDistress(kBadUrlJsonCode,
                    fmt::format("Failed to convert InstallerUrl from json: [{}] | {}", CompactDump(document), e.what()));
    return;
  }
  record.valid = !record.installer_url.empty() && !record.installer_sha256.empty() && !record.installer_name.empty();
  if (!record.valid) {
    CaptureDistress(kBadUrlJsonCode, fmt::format("installer url, hash or filename is empty | [{}]", CompactDump(document)));
  }
}

// The key may be absent; the SDK is still built, and Initialize then fails with the missing-key
// message.
std::unique_ptr<ICatalogSDK> MakeCatalogSdk(std::shared_ptr<IProcessExecuter> executer,
                                            std::shared_ptr<ISystemInfoGetter> systemInfo,
                                            std::shared_ptr<catalog::Paths> paths,
                                            std::optional<std::string> archiveKey) {
  return std::make_unique<CatalogSDK>(std::move(executer), std::move(systemInfo), std::move(paths),
                                      std::move(archiveKey));
}

}  // namespace catalog_sdk

namespace {

using ScriptArgument = catalog_sdk::ScriptArgument;

// Stand for the paths that exist only once the run's working files are named.
constexpr std::wstring_view kDefinitionPlaceholder = L"\x01definition";
constexpr std::wstring_view kUrlOutputPlaceholder = L"\x01urloutput";

// Removes the run's working files however the run ends.
class WorkingFiles {
 public:
  WorkingFiles() = default;
  WorkingFiles(const WorkingFiles&) = delete;
  WorkingFiles& operator=(const WorkingFiles&) = delete;
  // Removes every added path at scope exit, on each return and when an exception unwinds. Copying
  // is deleted so that no two objects remove the same list.
  ~WorkingFiles() {
    for (const auto& path : paths_) fileutils::RemoveWithRetries(path);
  }
  void Add(const std::filesystem::path& path) { paths_.push_back(path); }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace

// Apply leaves the switch and also serves as the answer for any value outside the enumerators.
std::string_view CatalogSDK::OperationName(Operation operation) {
  switch (operation) {
    case Operation::Detect: return "Detect";
    case Operation::GetInstallerUrl: return "GetInstallerUrl";
    case Operation::Apply: break;
  }
  return "Apply";
}

CatalogSDK::CatalogSDK(std::shared_ptr<IProcessExecuter> executer, std::shared_ptr<ISystemInfoGetter> systemInfo,
                       std::shared_ptr<catalog::Paths> paths, std::optional<std::string> archiveKey)
    : executer_(std::move(executer)),
      systemInfo_(std::move(systemInfo)),
      paths_(std::move(paths)),
      archiveKey_(std::move(archiveKey)) {}

// Fails with code 1 when the version is unknown or older than
// kMinimumPowerShellMajor.kMinimumPowerShellMinor; a higher major version passes whatever its
// minor.
tl::expected<void, PatchError> CatalogSDK::CheckPowerShellVersion() {
  const auto version = systemInfo_->GetPowerShellVersion();
  if (!version) return tl::make_unexpected(PatchError(1, "Failed to determine PowerShell version"));
  using catalog_sdk::kMinimumPowerShellMajor;
  using catalog_sdk::kMinimumPowerShellMinor;
  if (version->major < kMinimumPowerShellMajor ||
      (version->major == kMinimumPowerShellMajor && version->minor < kMinimumPowerShellMinor)) {
    return tl::make_unexpected(PatchError(1, fmt::format("PowerShell {}.{} below minimum {}.{}", version->major,
                                                         version->minor, kMinimumPowerShellMajor,
                                                         kMinimumPowerShellMinor)));
  }
  HALVO_LOG_INFO("PowerShell version {}.{} detected", version->major, version->minor);
  return {};
}

// Returns at once when a script is already loaded. A failed attempt leaves script_ empty, so the
// next call repeats every step: PowerShell version, key present, key well formed, then both
// archives.
tl::expected<void, PatchError> CatalogSDK::Initialize() {
  if (!script_.empty()) return {};
  if (auto checked = CheckPowerShellVersion(); !checked) return checked;
  if (!archiveKey_) {
    HALVO_LOG_ERROR("{}", catalog_sdk::kMissingKeyMessage);
    return tl::make_unexpected(PatchError(1, std::string(catalog_sdk::kMissingKeyMessage)));
  }
  if (!catalog_sdk::IsValidArchiveKey(*archiveKey_)) {
    HALVO_LOG_ERROR("{}", catalog_sdk::kInvalidKeyMessage);
    return tl::make_unexpected(PatchError(1, std::string(catalog_sdk::kInvalidKeyMessage)));
  }
  // The archive being opened, so that a failure can say which one the key does not open.
  std::string opening;
  try {
    opening = string_utils::WideToUtf8(paths_->GetScriptArchivePath());
    const auto scriptArchive = OpenArchive(opening);
    opening = string_utils::WideToUtf8(paths_->GetManifestArchivePath());
    manifest_ = OpenArchive(opening);
    // Cleared before the entries are read, so any failure from here on is reported with its own
    // message, not as a key that does not open an archive.
    opening.clear();
    const auto script = scriptArchive->ReadFile(std::string(catalog_sdk::kScriptEntry));
    // An empty or missing script entry counts as failure, and script_ stays empty so the next
    // Initialize tries again.
    if (script.empty()) return tl::make_unexpected(PatchError(1, "Failed to read catalog script from archive"));
    script_.assign(script.begin(), script.end());
    // Index errors are only logged inside LoadIndex, so initialization still succeeds with a
    // partial or empty index. IDs containing a slash can still be found by path.
    LoadIndex();
    return {};
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("CatalogSDK initialization failed: {}", e.what());
    return tl::make_unexpected(PatchError(1, catalog_sdk::InitializationFailure(opening, e)));
  }
}

// Throws std::invalid_argument for a missing or malformed key, which InitializationFailure then
// reports without naming the archive. The whole file is decrypted in memory and the archive is
// read from that buffer.
std::shared_ptr<IZipArchive> CatalogSDK::OpenArchive(const std::string& path) {
  if (!archiveKey_) throw std::invalid_argument(std::string(catalog_sdk::kMissingKeyMessage));
  if (!catalog_sdk::IsValidArchiveKey(*archiveKey_)) {
    throw std::invalid_argument(std::string(catalog_sdk::kInvalidKeyMessage));
  }
  const std::filesystem::path widePath(string_utils::Utf8ToWide(path));
  auto plain = crypto::DecryptFile(widePath, *archiveKey_);
  return zip_archive::MakeZipArchive(std::move(plain));
}

namespace catalog_sdk {

std::string InitializationFailure(const std::string& archivePath, const std::exception& error) {
  // A file that cannot be read, or is too short to hold an archive, is told as it is.
  if (archivePath.empty() || dynamic_cast<const std::system_error*>(&error) != nullptr ||
      dynamic_cast<const std::invalid_argument*>(&error) != nullptr) {
    return error.what();
  }
  // Any other error while opening is taken to mean the key does not open the named archive.
  return fmt::format(kKeyDoesNotOpenMessage, archivePath, error.what());
}

}  // namespace catalog_sdk

// A parse failure stops reading but keeps the rows already inserted into index_.
void CatalogSDK::LoadIndex() {
  try {
    catalog_sdk::ParseIndex(manifest_->ReadFile(std::string(catalog_sdk::kIndexEntry)), index_);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("CSV parse error: {}", e.what());
  }
}

namespace catalog_sdk {

// The first row is a header and is only logged. Each later row maps an ID to a definition path.
// Rows with an empty field are logged with their line number and skipped, and a repeated ID keeps
// its last path.
void ParseIndex(const std::vector<std::uint8_t>& bytes, std::unordered_map<std::string, std::string>& index) {
  // The reader works on the entry's bytes in place; one map slot per line is reserved up front.
  // An empty entry has no data pointer; the reader copies from its start even for no bytes.
  static constexpr char kNoBytes[1] = {};
  const auto* begin = bytes.empty() ? kNoBytes : reinterpret_cast<const char*>(bytes.data());
  index.reserve(index.size() + static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
  io::CSVReader<2, io::trim_chars<' ', '\t'>, io::double_quote_escape<',', '"'>> reader("input", begin,
                                                                                          begin + bytes.size());
  std::string id;
  std::string path;
  if (reader.read_row(id, path) && Logger::Instance().IsDebugEnabled()) {
    HALVO_LOG_DEBUG("CSV header: '{}', '{}'", id, path);
  }
  int line = 1;
  while (reader.read_row(id, path)) {
    ++line;
    if (id.empty() || path.empty()) {
      HALVO_LOG_ERROR("CSV parse error: Empty field at line {}", line);
      continue;
    }
    index.insert_or_assign(std::move(id), std::move(path));
  }
}

}  // namespace catalog_sdk

// Returns an empty string on every failure, which RunScript reports as definition not found.
std::string CatalogSDK::GetPatchDefinition(const std::string& id) {
  if (id.empty()) {
    HALVO_LOG_ERROR("Empty library patch ID provided");
    return {};
  }
  if (!manifest_) {
    HALVO_LOG_ERROR("Catalog archive not initialized");
    return {};
  }
  std::string definitionPath;
  if (const auto found = index_.find(id); found != index_.end()) {
    definitionPath = found->second;
  } else if (id.find_first_of("/\\") != std::string::npos) {
    definitionPath = id;
  }
  if (definitionPath.empty()) {
    HALVO_LOG_WARN("Patch ID [{}] not found in catalog definition map", id);
    return {};
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = manifest_->ReadFile(definitionPath);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to read patch definition for: [{}]. Error: [{}]", id, e.what());
    return {};
  }
  if (bytes.empty()) {
    HALVO_LOG_ERROR("Failed to find patch definition for: [{}]", id);
    return {};
  }
  HALVO_LOG_INFO("Found patch definition at: [{}]", definitionPath);
  return std::string(bytes.begin(), bytes.end());
}

// In verbose or debug logging, the debug switch goes last, after the caller's arguments and
// placeholders.
void CatalogSDK::AddDebugArgument(std::vector<std::wstring>& arguments) const {
  const auto& logger = Logger::Instance();
  if (logger.IsVerbose() || logger.IsDebugEnabled()) arguments.push_back(catalog_sdk::Switch(ScriptArgument::Debug));
  if (logger.IsDebugEnabled()) HALVO_LOG_DEBUG("Debug mode enabled");
}

// Builds a fresh set of working files for each run. urlAnswer is filled only when the caller
// passes one and the exit code is zero.
tl::expected<int, PatchError> CatalogSDK::RunScript(Operation operation, const std::string& id,
                                                    const std::vector<std::wstring>& arguments,
                                                    std::string* urlAnswer) {
  const auto definition = GetPatchDefinition(id);
  if (definition.empty()) {
    return tl::make_unexpected(PatchError(catalog_sdk::kDefinitionNotFoundCode,
                                          std::string(catalog_sdk::ExitCodeMessage(catalog_sdk::kDefinitionNotFoundCode))));
  }
  // The folder is ensured on every run. A failure is only logged, and the writes below then fail
  // with the working-file error.
  const std::filesystem::path folder(paths_->GetPatchesDirectory());
  try {
    catalog::EnsurePrivateFolder(folder);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to create patch download directory for Catalog: {}", e.what());
  }
  WorkingFiles files;
  // Working names: what a killed run leaves (decrypted content) is removed by a later stage.
  const auto scriptPath = folder / work_names::MakeWorkName(systemInfo_->GenerateUniqueTempName().string() + ".ps1");
  const auto definitionPath =
      folder / work_names::MakeWorkName(systemInfo_->GenerateUniqueTempName().string() + ".def");
  files.Add(scriptPath);
  files.Add(definitionPath);
  // Each script run has its own answer file: two runs at once never read each other's URL.
  std::filesystem::path urlOutput(paths_->GetUrlOutputPath());
  // Only the file name becomes a work name; the answer file keeps the folder given by
  // GetUrlOutputPath.
  urlOutput.replace_filename(work_names::MakeWorkName(urlOutput.filename().string()));
  std::vector<std::pair<std::filesystem::path, std::string_view>> written = {{scriptPath, script_},
                                                                             {definitionPath, definition}};
  // The answer file is created empty beforehand under this run's own work name, so the file read
  // afterwards belongs to this run.
  if (operation == Operation::GetInstallerUrl) {
    files.Add(urlOutput);
    written.emplace_back(urlOutput, "");
  }
  // A script cut short by a full disk or a file-size limit would run its first lines only.
  for (const auto& [path, content] : written) {
    // Any write failure ends the run before the script starts; files already written are still
    // removed when files goes out of scope.
    if (const auto done = fileutils::WriteWholeFile(path, content); !done) {
      return tl::make_unexpected(PatchError(catalog_sdk::kWorkingFileFailedCode,
                                            fmt::format(catalog_sdk::kWorkingFileFailedMessage, path.string(),
                                                        done.error().error.message())));
    }
  }
  // Inspection copies use fixed names and are not in the working files list. Each verbose detect
  // run therefore overwrites the last copies, and they stay after the run.
  if (operation == Operation::Detect && Logger::Instance().IsVerbose()) {
    const std::filesystem::path inspection(paths_->GetInspectionDirectory());
    fileutils::WriteFile(inspection / "catalog_catalog_script_copy.ps1", script_);
    fileutils::WriteFile(inspection / "catalog_patch_definition_copy.def", definition);
  }

  // The definition path takes the place of the caller's placeholder argument.
  std::vector<std::wstring> fullArguments;
  for (const auto& argument : arguments) {
    fullArguments.push_back(argument == kDefinitionPlaceholder ? definitionPath.wstring()
                            : argument == kUrlOutputPlaceholder ? urlOutput.wstring()
                                                                : argument);
  }
  AddDebugArgument(fullArguments);
  const auto name = OperationName(operation);
  HALVO_LOG_INFO("Starting {} script", name);
  std::string standardOutput;
  std::string standardError;
  // Runs with the PowerShell path from system info. The exit code is returned as is, and each
  // caller maps it to its own outcome.
  const int exitCode = executer_->RunPowerShellScript(systemInfo_->GetPowerShellPath(), scriptPath.wstring(),
                                                      fullArguments, standardOutput, standardError);
  // One line for the run, split only when the output is long; a script may print the
  // installer URL, credentials and all, which the log masks as in every line.
  HALVO_LOG_IN_PIECES(info, fmt::format("{} script: exit code: [{}] STDOUT: [", name, exitCode),
                      standardOutput + "] STDERR: [" + standardError, "]");
  // If the read fails the answer is empty, which GetInstallerUrl then rejects as a bad answer.
  if (urlAnswer && exitCode == 0) {
    *urlAnswer = fileutils::ReadRegularFile(urlOutput.string(), catalog_sdk::kMaxUrlAnswerBytes).value_or("");
  }
  return exitCode;
}

// Passes only arch, context and definition; DetectResultFromExitCode then maps the exit code.
tl::expected<DetectOutcome, PatchError> CatalogSDK::Detect(const std::string& id, const std::string& architecture,
                                                           int context) {
  using catalog_sdk::Switch;
  const std::vector<std::wstring> arguments = {Switch(ScriptArgument::Arch), string_utils::WidenAscii(architecture),
                                               Switch(ScriptArgument::Context), catalog_sdk::ContextText(context),
                                               Switch(ScriptArgument::Definition), std::wstring(kDefinitionPlaceholder)};
  const auto exitCode = RunScript(Operation::Detect, id, arguments, nullptr);
  if (!exitCode) return tl::make_unexpected(exitCode.error());
  return catalog_sdk::DetectResultFromExitCode(*exitCode);
}

// target follows -target, and forceClose adds -forceclose after -apply.
tl::expected<ApplyOutcome, PatchError> CatalogSDK::Apply(const std::string& id, const std::string& architecture,
                                                         int context, bool forceClose, const std::wstring& target) {
  using catalog_sdk::Switch;
  std::vector<std::wstring> arguments = {Switch(ScriptArgument::Arch),       string_utils::WidenAscii(architecture),
                                         Switch(ScriptArgument::Context),    catalog_sdk::ContextText(context),
                                         Switch(ScriptArgument::Definition), std::wstring(kDefinitionPlaceholder),
                                         Switch(ScriptArgument::Target),     target,
                                         Switch(ScriptArgument::Apply)};
  if (forceClose) arguments.push_back(Switch(ScriptArgument::ForceClose));
  const auto exitCode = RunScript(Operation::Apply, id, arguments, nullptr);
  if (!exitCode) return tl::make_unexpected(exitCode.error());
  // A timed-out run reports kApplyTimeoutCode whatever its exit code; the check happens after
  // RunScript returns.
  if (executer_->HasTimedOut()) return tl::make_unexpected(PatchError(catalog_sdk::kApplyTimeoutCode));
  return catalog_sdk::ApplyResultFromExitCode(*exitCode);
}

// The -target argument here is the URL placeholder, so the script writes its JSON answer into this
// run's answer file.
tl::expected<InstallerUrl, PatchError> CatalogSDK::GetInstallerUrl(const std::string& id,
                                                                   const std::string& architecture, int context) {
  using catalog_sdk::Switch;
  const std::vector<std::wstring> arguments = {
      Switch(ScriptArgument::GetInstallerUrl), Switch(ScriptArgument::Arch),
      string_utils::WidenAscii(architecture),  Switch(ScriptArgument::Context),
      catalog_sdk::ContextText(context),       Switch(ScriptArgument::Definition),
      std::wstring(kDefinitionPlaceholder),    Switch(ScriptArgument::Target),
      std::wstring(kUrlOutputPlaceholder)};
  std::string answer;
  const auto exitCode = RunScript(Operation::GetInstallerUrl, id, arguments, &answer);
  if (!exitCode) return tl::make_unexpected(exitCode.error());
  // A nonzero exit is returned as an error with its table text; only exit 0 has an answer to
  // parse.
  if (*exitCode != 0) {
    return tl::make_unexpected(PatchError(*exitCode, std::string(catalog_sdk::ExitCodeMessage(*exitCode))));
  }
  const PatchError badAnswer(catalog_sdk::kBadUrlAnswerCode, std::string(catalog_sdk::kBadUrlAnswerMessage));
  nlohmann::json document;
  try {
    // Nesting is checked before parsing. An error from either step, including on an empty answer,
    // gives the same badAnswer error.
    json_utils::CheckDocumentNesting(answer);
    document = nlohmann::json::parse(answer);
  } catch (const std::exception& e) {
    HALVO_LOG_IN_PIECES(error, fmt::format("Failed to parse json from file: [{} - ", e.what()), answer, "]");
    return tl::make_unexpected(badAnswer);
  }
  InstallerUrl record;
  catalog_sdk::ReadInstallerUrl(document, record);
  // The record is returned only when all three required fields were read and are non-empty.
  if (!record.valid) return tl::make_unexpected(badAnswer);
  return record;
}

}  // namespace halvo
