/*
 * Drives a dynamically loaded patch-management library through four entry points: setup, teardown,
 * a JSON invoke call, and a free for the answers it allocates. Each request is a compact JSON
 * document wrapped as {"input": ...} and converted to wide text; each answer is turned back into
 * UTF-8 and parsed by CheckResult. state_ moves from 0 to 1 once setup succeeds and to 2 once both
 * offline databases are loaded, and Shutdown returns it to 0. Installers are fetched either
 * through the HTTP client into a per-run folder or by the library itself, checked against SHA-256
 * digests from the answer, then installed with one forced retry for background patches.
 * ApplyFinished sweeps the installer folder and sets the flags that the destructor uses to keep or
 * delete debug dumps.
 */
#include "patchers/opswat/opswat_sdk.h"

#include <algorithm>
#include <cctype>
#include <cwchar>
#include <filesystem>
#include <iterator>
#include <locale>
#include <stdexcept>
#include <system_error>

#include <utf8.h>

#include "common/downloaders/http_client.h"
#include "common/logger/log_pieces.h"
#include "common/logger/logger.h"
#include "common/monitoring/distress_monitor.h"
#include "common/settings/settings.h"
#include "common/utility/fileutils.h"
#include "common/utility/json_utils.h"
#include "common/utility/sha256_validator.h"
#include "common/utility/string_utils.h"
#include "common/utility/system_info_getter.h"
#include "common/utility/url_utils.h"
#include "patchers/opswat/opswat_paths.h"
#include "patchers/opswat/opswat_sdk_debugmgr.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


void NotInitialized(std::string_view operation) {
  HALVO_LOG_ERROR("{} could not run. KELTOPM was not initialized.", operation);
}

// UTF-8 to the library's wide text; invalid input is the converter's range error.
std::wstring ToWide(const std::string& text) {
  std::wstring wide;
  try {
    utf8::utf8to32(text.begin(), text.end(), std::back_inserter(wide));
  } catch (const utf8::exception&) {
    // Callers that catch std::exception see malformed text as a range_error.
    throw std::range_error("bad conversion");
  }
  return wide;
}

std::string ToUtf8(const wchar_t* text) {
  // text must be NUL-terminated; Call passes only a non-null answer here.
  const std::wstring_view view(text, std::wcslen(text));
  std::string narrow;
  try {
    utf8::utf32to8(view.begin(), view.end(), std::back_inserter(narrow));
  } catch (const utf8::exception&) {
    throw std::range_error("bad conversion");
  }
  return narrow;
}

std::string Lower(std::string text) {
  // Each char is read as unsigned char, so bytes above 127 never reach tolower as negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The digests an installer may have: the non-empty strings of "expected_sha256", else "sha256".
std::vector<std::string> ExpectedDigests(const json& resultObject) {
  // Example: for {"expected_sha256": ["AB", ""], "sha256": "cd"} the result is ["ab"]. With
  // "expected_sha256": "" it falls back to ["cd"], and a non-object gives an empty list.
  std::vector<std::string> digests;
  if (!resultObject.is_object()) return digests;
  if (auto it = resultObject.find("expected_sha256"); it != resultObject.end()) {
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) digests.push_back(Lower(it->get<std::string>()));
    if (it->is_array()) {
      for (const auto& element : *it) {
        if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
          digests.push_back(Lower(element.get<std::string>()));
        }
      }
    }
  }
  if (digests.empty()) {
    if (auto it = resultObject.find("sha256"); it != resultObject.end() && it->is_string() &&
                                                !it->get_ref<const std::string&>().empty()) {
      digests.push_back(Lower(it->get<std::string>()));
    }
  }
  return digests;
}

enum class DigestVerdict { Passed, Failed, NoDigest };

DigestVerdict CheckFileDigest(const std::string& file, const json& resultObject, std::string& computed) {
  const auto expected = ExpectedDigests(resultObject);
  // The digest is computed before the NoDigest return, so callers can log it in every case. A
  // match is looked up among the lower-cased expected digests, and an empty computed digest never
  // passes.
  computed = sha256_validator::FileSha256(fs::path(file));
  if (expected.empty()) return DigestVerdict::NoDigest;
  const auto actual = Lower(computed);
  if (!actual.empty() && std::find(expected.begin(), expected.end(), actual) != expected.end()) {
    return DigestVerdict::Passed;
  }
  return DigestVerdict::Failed;
}

}  // namespace

namespace opswat_sdk {

std::string Request(json input) {
  // Example: {"method": m} becomes the single line {"input":{"method":m}}, since dump without an
  // indent adds no spaces.
  json document = json::object();
  document["input"] = std::move(input);
  return document.dump();
}

std::unique_ptr<IOpswatSdk> MakeOpswatSdk(const std::shared_ptr<HalvoPaths>& programPaths,
                                          const std::shared_ptr<ISettings>& settings,
                                          const std::shared_ptr<ISystemInfoGetter>& systemInfo) {
  // The paths object belongs to this SDK alone, but its values come from the process-wide cache.
  auto paths = std::make_shared<OpswatPaths>(programPaths, settings);
  return std::make_unique<OpswatSdk>(std::move(paths), settings, systemInfo, settings->InstallerDownloadToken());
}

bool VerifyInstallerObject(const json& answer, std::int32_t, const std::string& productName, std::int32_t,
                           const PatchLogContext& context) {
  // Only the array form of expected_sha256 and a string sha256 are read. Too little data to
  // compare counts as verified (true) with a warning, a match logs success, and only a mismatch
  // returns false.
  if (!answer.is_object() || !answer.contains("result") || !answer["result"].is_object()) {
    HALVO_LOG_ERROR("Json parameter must include [result] object");
    return false;
  }
  const auto& result = answer["result"];
  std::vector<std::string> expected;
  if (auto it = result.find("expected_sha256"); it != result.end() && it->is_array()) {
    for (const auto& element : *it) {
      if (element.is_string() && !element.get_ref<const std::string&>().empty()) expected.push_back(element.get<std::string>());
    }
  }
  std::string actual;
  if (auto it = result.find("sha256"); it != result.end() && it->is_string()) actual = it->get<std::string>();
  std::string joined;
  // Example: ["a1", "b2"] becomes "a1,b2".
  for (const auto& digest : expected) joined += (joined.empty() ? "" : ",") + digest;
  const auto summary = fmt::format("Expected sha256: {}, actual sha256: {}", joined, actual);
  if (expected.empty() || actual.empty()) {
    HALVO_LOG_WARN("{}. json={}", fmt::format("Not enough info to verify installer {}. {}", productName, summary),
                   answer.dump());
    return true;
  }
  const bool matches = std::find(expected.begin(), expected.end(), actual) != expected.end();
  HALVO_LOG_INFO("{} Installer verification: {}. {}", context, matches ? "success" : "failure", summary);
  if (matches) return true;
  HALVO_LOG_ERROR("{}. json={}", fmt::format("Hashsum mismatch for {}. {}", productName, summary), answer.dump());
  return false;
}

std::string DumpPhaseName(int phase) {
  switch (phase) {
    case kDumpPhaseInit: return "INIT";
    case kDumpPhaseScan: return "SCAN";
    case kDumpPhaseApply: return "APPLY";
    default: return "ERR";
  }
}

std::string DumpResultName(int result) { return result == kDumpResultInfo ? "INFO" : "ERR"; }

}  // namespace opswat_sdk

OpswatSdk::OpswatSdk(std::shared_ptr<OpswatPaths> paths, std::shared_ptr<ISettings> settings,
                     std::shared_ptr<ISystemInfoGetter> systemInfo, std::string installerDownloadToken)
    : paths_(std::move(paths)),
      systemInfo_(std::move(systemInfo)),
      settings_(std::move(settings)),
      installerDownloadToken_(std::move(installerDownloadToken)) {}

OpswatSdk::~OpswatSdk() {
  try {
    // The SDK error is read before Shutdown. A zero error or a true Shutdown counts as a
    // successful last operation, and any exception is swallowed so destruction never throws.
    const int lastError = lastSdkError_;
    const bool shutdown = Shutdown();
    HandleDebugDumps(lastError == 0 || shutdown);
  } catch (...) {
    // A destructor reports nothing further; the dump handling logs its own failures.
  }
}

// ---- Loading and calling the library ----

bool OpswatSdk::LoadKeltoPMLibs() {
  // The path is made absolute so a relative data root cannot resolve against whatever the current
  // directory is at load time.
  const auto path = fs::absolute(fs::path(paths_->SdkLibraryPath()));
  auto loaded = platform::LoadedLibrary::Load(path);
  if (!loaded) {
    library_ = platform::LoadedLibrary();
    HALVO_LOG_ERROR("Could not load [{}], error [{}]", path.string(), loaded.error().code);
  } else {
    library_ = std::move(*loaded);
    // Looks up one exported symbol and logs either way. A missing one yields nullptr, and all four
    // must be found for success.
    const auto find = [&](std::string_view name) -> void* {
      auto address = library_.Find(name);
      if (address) {
        HALVO_LOG_INFO("Got function pointer[{}].", name);
        return *address;
      }
      HALVO_LOG_ERROR("Failed[{}] to get function pointer for [{}].", address.error().code, name);
      return nullptr;
    };
    setup_ = reinterpret_cast<opswat_sdk::SetupFunction*>(find(opswat_sdk::kSetupEntry));
    teardown_ = reinterpret_cast<opswat_sdk::TeardownFunction*>(find(opswat_sdk::kTeardownEntry));
    invoke_ = reinterpret_cast<opswat_sdk::InvokeFunction*>(find(opswat_sdk::kInvokeEntry));
    free_ = reinterpret_cast<opswat_sdk::FreeFunction*>(find(opswat_sdk::kFreeEntry));
    if (setup_ && teardown_ && invoke_ && free_) {
      HALVO_LOG_INFO("LoadKeltoPMLibs SUCCEEDED.");
      return true;
    }
  }
  // Reached both when the library fails to load and when any symbol is missing; the message
  // records which pointers were found.
  CaptureDistress(kDistressError, "KELTOPM_LOAD_API_FAILED",
          fmt::format("Loading API FAILED! Status of available functions: opswat_setup[{}] opswat_teardown[{}] "
                      "opswat_invoke[{}] opswat_free_[{}])",
                      setup_ != nullptr, teardown_ != nullptr, invoke_ != nullptr, free_ != nullptr));
  // All pointers are cleared so that Call throws logic_error instead of calling into a partly
  // resolved library.
  setup_ = nullptr;
  teardown_ = nullptr;
  invoke_ = nullptr;
  free_ = nullptr;
  return false;
}

OpswatInvokeResult OpswatSdk::Call(opswat_sdk::InvokeFunction* entry, const std::string& request) {
  // setup_ and invoke_ share this path. free_ is needed too, because every answer buffer must be
  // handed back.
  if (!entry || !free_) throw std::logic_error("the OPSWAT SDK library is not loaded");
  // ToWide may throw here, before the entry point runs and before any answer buffer exists.
  const auto wide = ToWide(request);
  wchar_t* answer = nullptr;
  OpswatInvokeResult result;
  // The library either fills answer with a buffer it owns or leaves it null, in which case
  // response stays empty.
  result.status = entry(wide.c_str(), &answer);
  // The answer buffer is the library's: hand it back whatever happens while reading it.
  struct GiveBack {
    opswat_sdk::FreeFunction* free;
    wchar_t*& answer;
    ~GiveBack() {
      free(answer);
      answer = nullptr;
    }
  } giveBack{free_, answer};
  if (answer) result.response = ToUtf8(answer);
  return result;
}

OpswatInvokeResult OpswatSdk::Setup(const std::string& request) { return Call(setup_, request); }
OpswatInvokeResult OpswatSdk::Invoke(const std::string& request) { return Call(invoke_, request); }

bool OpswatSdk::CheckResult(const OpswatInvokeResult& result, std::string_view method, const std::string&,
                            const std::string&, json& answer, std::string* errorText) {
  // A non-negative status is success, but the answer must still parse. A success whose response is
  // not JSON lands in the catch and returns false.
  const bool succeeded = result.status >= 0;
  std::string failure;
  bool notFound = false;
  try {
    json_utils::CheckDocumentNesting(result.response);
    answer = json::parse(result.response);
    HALVO_LOG_IN_PIECES(info,
                        fmt::format("{}:{}({}) : {} -> ", method, succeeded ? "SUCCESS" : "FAILURE", result.status,
                                    callContext_),
                        result.response, "");
    if (succeeded) return true;
    // kStatusNotRecorded failures are left out of lastSdkError_, so on their own they do not make
    // ApplyFinished or the destructor keep debug dumps.
    if (result.status != opswat_sdk::kStatusNotRecorded) lastSdkError_ = result.status;
    // A failure answer lacking error.define throws here and is reported through the exception
    // branch.
    auto define = answer.at("error").at("define").get<std::string>();
    if (const auto at = define.find("WAAPI_ERROR_NOT_FOUND"); at != std::string::npos) {
      // Erases the 12 characters of the "WAAPI_ERROR_" prefix. Example: "WAAPI_ERROR_NOT_FOUND"
      // becomes "NOT_FOUND" and is logged as a warning, not an error. Any other text around it
      // keeps notFound false.
      define.erase(at, 12);
      notFound = define == "NOT_FOUND";
    }
    failure = fmt::format("{} FAILED ({}) with patch {}, Error[{}]", method, result.status, callContext_, define);
  } catch (const std::exception& e) {
    failure = fmt::format("{} ({}) threw exception with patch {}: {}", method, result.status, callContext_, e.what());
  }
  if (notFound) {
    HALVO_LOG_WARN("{}", failure);
  } else {
    HALVO_LOG_ERROR("{}", failure);
  }
  // errorText is optional. ApiInstallFromFiles passes it to carry the failure text into its
  // distress report.
  if (errorText) *errorText = failure;
  return false;
}

std::string OpswatSdk::PickHashValue(const json& object, const std::string& key) const {
  // Returns empty for a non-object or a missing key. A scalar must be a string, or get throws to
  // the caller. Example: ["aa", "bb"] yields "aa" with a warning.
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_array()) return it->get<std::string>();
  if (it->empty()) return {};
  if (it->size() > 1) {
    HALVO_LOG_WARN("{} More than one hash available, using {}. Response {}", callContext_,
                   (*it)[0].get<std::string>(), object.dump());
  }
  return (*it)[0].get<std::string>();
}

bool OpswatSdk::Shutdown() {
  bool result = true;
  try {
    // teardown_ runs only after a successful setup (state_ 1 or 2). The library is unloaded and
    // state_ reset whether or not an exception occurs.
    if (state_ >= 1 && teardown_) {
      const int status = teardown_();
      HALVO_LOG_INFO("Shutdown[{}] {}.", status, status < 0 ? "FAILED" : "SUCCEEDED");
    }
    // dlclose reports no failure that matters here; the handle is forgotten either way.
    library_.Unload();
    state_ = 0;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Shutdown threw exception[{}] {}.", e.what(), "");
    library_.Unload();
    state_ = 0;
  }
  return result;
}

void OpswatSdk::SetHttpClient(const std::shared_ptr<IHttpClient>& client) {
  // The flag is set even for a null client, so DownloadInstaller checks both before using it.
  httpClient_ = client;
  hasHttpClient_ = true;
}

// ---- Initialisation ----

bool OpswatSdk::Initialize() {
  // An initialised object returns at once. After a failed attempt state_ is below 2, so the whole
  // sequence, library load included, runs again.
  if (state_ == 2) return true;
  HALVO_LOG_INFO("Attempting to initialize KeltoPM SDK...");
  if (!LoadKeltoPMLibs()) return false;
  json config = json::object();
  config["database_location"] = paths_->DataPath();
  config["enable_pretty_print"] = false;
  config["online_mode"] = false;
  config["service_mode"] = true;
  config["silent_mode"] = true;
  config["skip_signature_check"] = opswat_sdk::kSkipSignatureCheck;
  json document = json::object();
  document["config"] = std::move(config);
  const auto setup = Setup(document.dump());
  std::string detail;
  if (setup.status >= 0) {
    HALVO_LOG_INFO("api_setup SUCCEEDED");
    // state_ becomes 1 as soon as setup succeeds, so Shutdown calls teardown even if the database
    // steps below fail.
    state_ = 1;
    try {
      json_utils::CheckDocumentNesting(setup.response);
      // Parsed only to confirm the setup answer is JSON. A nesting or parse failure is caught
      // below and reported with the raw answer.
      [[maybe_unused]] const auto parsed = json::parse(setup.response);
      // The vmod database loads first, and && skips the patch database when it fails. Product
      // detection runs only once state_ is 2.
      if (ConsumeOfflineVmodDatabase() && LoadPatchDatabase()) {
        state_ = 2;
        HALVO_LOG_INFO("SDK Initialized. Ready for scans.");
        DetectProducts();
      } else {
        detail = "ConsumeOfflineVmodDatabase() || !LoadPatchDatabase() FAILED. Check logs for more info";
      }
    } catch (const std::exception& e) {
      HALVO_LOG_ERROR("{}", e.what());
      detail = fmt::format("Initialize unable to convert string to json object [{}]", setup.response);
    }
  } else if (setup.status != opswat_sdk::kStatusSetupRepeated) {
    detail = fmt::format("api_setup FAILED[{}]", setup.status);
  }
  if (state_ < 2) {
    // One distress is raised per failed attempt, whichever step failed.
    CaptureDistress(kDistressError, "KELTOPM_INITIALIZE_FAILED", fmt::format("OpswatSdk::Initialize() FAILED: {}", detail));
  }
  return state_ == 2;
}

bool OpswatSdk::ConsumeOfflineVmodDatabase() {
  // VmodDatabasePath chooses between the two database files on its first call and may raise a
  // missing-data distress there. Only the status decides success; the answer is logged, not
  // parsed.
  const auto result = Invoke(opswat_sdk::Request(
      {{"method", opswat_sdk::kMethodVmodDatabase}, {"dat_input_source_file", paths_->VmodDatabasePath()}}));
  const bool ok = result.status >= 0;
  HALVO_LOG_IN_PIECES(
      info, fmt::format("{}:{}({}) -> ", "ConsumeOfflineVmodDatabase", ok ? "SUCCESS" : "FAILURE", result.status),
      result.response, "");
  return ok;
}

bool OpswatSdk::LoadPatchDatabase() {
  json input = {{"method", opswat_sdk::kMethodPatchDatabase}, {"dat_input_source_file", paths_->PatchDatabasePath()}};
  std::error_code error;
  // The checksum file is optional. When present it goes with the request, and patchChecksumLoaded_
  // later lets GetLatestInstallerObject verify downloaded installers; when absent, that
  // verification is skipped.
  if (fs::exists(fs::status(paths_->PatchChecksumPath(), error))) {
    input["dat_input_checksum_file"] = paths_->PatchChecksumPath();
    patchChecksumLoaded_ = true;
  } else {
    patchChecksumLoaded_ = false;
  }
  const auto result = Invoke(opswat_sdk::Request(std::move(input)));
  const bool ok = result.status >= 0;
  HALVO_LOG_IN_PIECES(info, fmt::format("{}:{}({}) -> ", "LoadPatchDatabase", ok ? "SUCCESS" : "FAILURE", result.status),
                      result.response, "");
  return ok;
}

void OpswatSdk::DetectProducts() {
  // Runs only with verbose logging. The answer is only logged by CheckResult, and no failure here
  // affects initialisation.
  if (!Logger::Instance().IsVerbose()) return;
  try {
    json answer;
    CheckResult(Invoke(opswat_sdk::Request({{"method", opswat_sdk::kMethodDetectProducts}, {"category", 12}})),
                "DetectProducts", "ALL", "", answer);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("{} threw exception [{}]", "DetectProducts", e.what());
  }
}

// ---- Product queries ----

bool OpswatSdk::IsProductInstalled(std::int32_t patchId, const std::string& title,
                                   const std::vector<std::int32_t>& signatureIds, std::int32_t& signatureId,
                                   std::string& productName) {
  // Not being ready and having no signatures both give false, the same answer as not installed.
  if (!Ready()) {
    NotInitialized("IsProductInstalled");
    return false;
  }
  if (signatureIds.empty()) {
    HALVO_LOG_WARN("{} has no signatures associated", callContext_);
    return false;
  }
  try {
    bool result = false;
    // Every signature is queried even after a match, so the last detected one sets signatureId and
    // productName. Example: with [5, 7] both detected, signatureId ends as 7. A failed query is
    // skipped, but a missing sig_name throws and ends the whole loop with false.
    for (const auto signature : signatureIds) {
      HALVO_LOG_INFO("{} API::GetProductInfo: Retrieve product information", callContext_);
      json answer;
      const auto invoked = Invoke(opswat_sdk::Request(
          {{"method", opswat_sdk::kMethodProductDetection}, {"signature", signature}, {"run_detection", true}}));
      if (!CheckResult(invoked, "IsProductInstalled", title, std::to_string(patchId), answer)) continue;
      signatureId = signature;
      productName = answer.at("result").at("detected_product").at("sig_name").get<std::string>();
      result = true;
    }
    HALVO_LOG_INFO("{} IsProductInstalled prod:{} res:{}", callContext_, productName, result);
    return result;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("{} threw exception [{}] for product id:{} signature:{}", "IsProductInstalled", e.what(), patchId,
                    title);
    return false;
  }
}

std::string OpswatSdk::GetProductVersion(std::int32_t patchId, const std::string& productName,
                                         std::int32_t signatureId) {
  HALVO_LOG_INFO("API::GetVersion: Get the version of the installed product [{} : {} : {}]", productName, signatureId,
                 patchId);
  json answer;
  const auto invoked =
      Invoke(opswat_sdk::Request({{"method", opswat_sdk::kMethodProductVersion}, {"signature", signatureId}}));
  // An empty string means the query failed. A success answer without result.version throws out of
  // this method.
  if (!CheckResult(invoked, "GetProductVersion", productName, std::to_string(patchId), answer)) return {};
  return answer.at("result").at("version").get<std::string>();
}

bool OpswatSdk::IsPatchArchitectureSkipped(const std::string& title, std::int32_t patchId) {
  constexpr std::int32_t kWebex32BitPatch = 344;
  constexpr std::int32_t kWebex64BitPatch = 98;
  std::string upper = title;
  // The match is case-insensitive: any title containing WEBEX is checked. Only patch 344 on a
  // 64-bit OS or patch 98 on a 32-bit OS is skipped; every other combination returns false.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper.find("WEBEX") == std::string::npos) return false;
  if (systemInfo_->Is64BitOs() && patchId == kWebex32BitPatch) {
    HALVO_LOG_INFO("Skipping patch {} because that is for 32bit Windows and we are in 64bit. Patch {} should be used",
                   kWebex32BitPatch, kWebex64BitPatch);
    return true;
  }
  if (systemInfo_->Is32BitOs() && patchId == kWebex64BitPatch) {
    HALVO_LOG_INFO("Skipping patch {} because that is for 64bit Windows and we are in 32bit. Patch {} should be used",
                   kWebex64BitPatch, kWebex32BitPatch);
    return true;
  }
  return false;
}

// ---- Patch-level queries ----

std::optional<bool> OpswatSdk::ProductHasLatestPatch(std::int32_t, const std::string& name, std::int32_t signature) {
  // nullopt means unknown: not initialised, a failed query, an is_current that is not a boolean,
  // or any exception. true or false come only from the library's answer.
  if (!Ready()) {
    NotInitialized("ProductHasLatestPatch");
    return std::nullopt;
  }
  HALVO_LOG_INFO("{} API::GetProductPatchLevel: Query if product updates exist {}", callContext_, name);
  try {
    json answer;
    const auto invoked = Invoke(opswat_sdk::Request(
        {{"method", opswat_sdk::kMethodPatchLevel}, {"signature", static_cast<std::int64_t>(signature)}}));
    if (!CheckResult(invoked, "ProductHasLatestPatch", name, "", answer)) {
      HALVO_LOG_WARN("{} API::GetProductPatchLevel: Failed to get GetProduct patch level, the patch level is unknown.",
                     callContext_);
      return std::nullopt;
    }
    const auto& isCurrent = answer.at("result").at("is_current");
    if (!isCurrent.is_boolean()) throw std::invalid_argument("is_current is not a boolean");
    const bool value = isCurrent.get<bool>();
    HALVO_LOG_INFO("{} Product {} has_latest_patch[{}].", callContext_, name, value);
    return value;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("{} API::GetProductPatchLevel: {} threw exception [{}]", callContext_, "ProductHasLatestPatch",
                    e.what());
    return std::nullopt;
  }
}

bool OpswatSdk::ProductIsAvailable(std::int32_t patchId, const std::string& name,
                                   const std::vector<PatchSignature>& signatures, std::int32_t* chosenSignature) {
  if (signatures.empty()) {
    HALVO_LOG_WARN("{} No signatures associated in signature {}", callContext_, name);
    return false;
  }
  // For each signature the call context is swapped for one naming it and restored right after the
  // query, so logs and distress codes inside GetLatestInstallerObject name that signature.
  const auto saved = callContext_;
  for (const auto& signature : signatures) {
    auto candidate = saved;
    candidate.productId = signature.id;
    SetCallContext(candidate);
    bool verified = false;
    json result;
    // Patch id 0 sends no patch_id, and download is off, so the answer is not pinned to patchId
    // and nothing is fetched.
    const bool answered =
        GetLatestInstallerObject(0, name, signature.id, false, signature.backgroundPatching, verified, result);
    SetCallContext(saved);
    if (!answered) continue;
    try {
      const auto found = result.contains("patch_id") ? result["patch_id"] : json();
      if (!found.is_number() && !found.is_boolean()) {
        throw std::invalid_argument(std::string("type must be number, but is ") + found.type_name());
      }
      // A number outside the int32 range names no patch of ours.
      const auto number = found.is_boolean() ? std::optional<std::int32_t>(found.get<bool>() ? 1 : 0)
                                             : json_utils::ToInt32(found);
      // chosenSignature must be non-null. The first signature whose answer names patchId wins.
      // Example: patch_id true counts as 1, and 4294967297 gives nullopt, which equals no patchId.
      // A string patch_id throws, and only that signature is skipped.
      if (number == patchId) {
        *chosenSignature = signature.id;
        return true;
      }
    } catch (const std::exception& e) {
      HALVO_LOG_ERROR("{} threw exception [{}] - {}", "ProductIsAvailable", e.what(), callContext_);
    }
  }
  return false;
}

// ---- Installer acquisition ----

bool OpswatSdk::GetLatestInstallerObject(std::int32_t patchId, const std::string& productName,
                                         std::int32_t signatureId, bool download, bool backgroundPatching,
                                         bool& verified, json& resultObject) {
  if (!Ready()) {
    NotInitialized("GetLatestInstallerObject");
    return false;
  }
  HALVO_LOG_INFO("{} API::GetLatestInstaller, download: {}", callContext_, download ? "yes" : "no");
  try {
    // download is sent as 1 when true and 2 otherwise; background_patching as 1 or 0.
    json input = {{"method", opswat_sdk::kMethodLatestInstaller},
                  {"signature", signatureId},
                  {"download", download ? 1 : 2},
                  {"path", paths_->PatchesPath()},
                  {"token", installerDownloadToken_},
                  {"background_patching", backgroundPatching ? 1 : 0}};
    // Only positive ids are sent, so ProductIsAvailable's 0 adds no patch_id.
    if (patchId > 0) {
      input["patch_id"] = patchId;
      HALVO_LOG_DEBUG("Adding Patch ID.");
    }
    input["language"] = settings_->SystemLocale();
    json answer;
    const auto invoked = Invoke(opswat_sdk::Request(std::move(input)));
    const bool succeeded = CheckResult(invoked, "GetLatestInstallerObject", productName, std::to_string(patchId), answer);
    // The raw status is checked for validation even when CheckResult failed, and only for queries
    // without download. A validation failure returns false before anything else.
    if (!download && !CheckInstallerValidationStatus(invoked.status, productName, signatureId, patchId)) return false;
    verified = false;
    // verified is true only for a download made with the checksum file loaded.
    // VerifyInstallerObject also returns true when the answer lacks digests to compare.
    if (download && patchChecksumLoaded_) {
      verified = opswat_sdk::VerifyInstallerObject(answer, signatureId, productName, patchId, callContext_);
    }
    // The verification above runs and logs even when the call failed; resultObject is written only
    // on success.
    if (!succeeded) return false;
    resultObject = answer.at("result");
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("{} threw exception [{}] - {}", "GetLatestInstallerObject", e.what(), callContext_);
    return false;
  }
}

bool OpswatSdk::CheckInstallerValidationStatus(int status, const std::string&, std::int32_t signatureId,
                                               std::int32_t patchId) {
  // Cannot-validate passes with a note. A validation failure raises a distress keyed by signature
  // and patch and fails. Any other status counts as validated.
  if (status == opswat_sdk::kStatusCannotValidate) {
    HALVO_LOG_INFO(
        "{} API::GetLatestInstaller: Provider could not be validated because it has no support for it. Proceeding as "
        "normal",
        callContext_);
    return true;
  }
  if (status == opswat_sdk::kStatusValidationFailed) {
    CaptureDistress(kDistressError, fmt::format("KELTOPM_PATCH_VALIDATION_FAILED_{}_{}", signatureId, patchId),
            "API::GetLatestInstaller: File validation failed due to mismatch with patch DB");
    return false;
  }
  HALVO_LOG_INFO("{} API::GetLatestInstaller: File validation succeeded", callContext_);
  return true;
}

std::string OpswatSdk::ExpectedSha256(const json& resultObject) const {
  // Unlike CheckFileDigest, this keeps the text as given, without lower-casing. An empty return
  // means neither key held a usable hash.
  auto hash = PickHashValue(resultObject, "expected_sha256");
  if (!hash.empty()) return hash;
  hash = PickHashValue(resultObject, "sha256");
  if (!hash.empty()) return hash;
  HALVO_LOG_WARN("{} No hash available. Response {}", callContext_, resultObject.dump());
  return {};
}

bool OpswatSdk::GetInstallerHash(std::int32_t patchId, const std::string& productName, std::int32_t signatureId,
                                 bool backgroundPatching, std::string& expectedSha256) {
  if (!Ready()) {
    NotInitialized("GetInstallerHash");
    return false;
  }
  bool verified = false;
  json result;
  // Query without download. Success is returned even when the answer holds no hash, leaving
  // expectedSha256 empty.
  if (!GetLatestInstallerObject(patchId, productName, signatureId, false, backgroundPatching, verified, result)) {
    HALVO_LOG_ERROR("{} Failed to get installer hash", callContext_);
    return false;
  }
  expectedSha256 = ExpectedSha256(result);
  return true;
}

bool OpswatSdk::DownloadInstaller(std::int32_t patchId, const std::string& productName, std::int32_t signatureId,
                                  bool backgroundPatching, bool& verified, std::string& installerPath,
                                  std::string& expectedSha256, bool skipDownloadClient) {
  if (!Ready()) {
    NotInitialized("DownloadInstaller");
    return false;
  }
  // The HTTP client is tried first unless skipped. Any failure there, including a digest mismatch
  // or a missing digest, falls through to the library's own download.
  if (hasHttpClient_ && httpClient_ && !skipDownloadClient) {
    if (DownloadThroughClient(patchId, productName, signatureId, backgroundPatching, verified, installerPath,
                              expectedSha256)) {
      return true;
    }
    HALVO_LOG_WARN("The direct download method failed, falling back to opswat");
  }
  json result;
  if (!GetLatestInstallerObject(patchId, productName, signatureId, true, backgroundPatching, verified, result)) {
    HALVO_LOG_ERROR("{} Cannot download installer through provider", callContext_);
    return false;
  }
  // A missing path in the answer throws out of this method.
  installerPath = result.at("path").get<std::string>();
  // The path comes from the SDK's answer: only a file inside the installer folder is taken.
  if (!opswat_paths::IsInsideFolder(fs::path(installerPath), fs::path(paths_->PatchesPath()))) {
    HALVO_LOG_ERROR("{} The installer [{}] lies outside the installer folder [{}]; it is not used", callContext_,
                    installerPath, paths_->PatchesPath());
    // Cleared so the caller cannot install from the rejected path.
    installerPath.clear();
    return false;
  }
  expectedSha256 = ExpectedSha256(result);
  std::string computed;
  // verified still comes from GetLatestInstallerObject; this check only decides the return. A
  // mismatch fails, while a match or the absence of any expected digest succeeds.
  switch (CheckFileDigest(installerPath, result, computed)) {
    case DigestVerdict::Passed:
      HALVO_LOG_INFO("{} File hash verified: '{}', file: '{}'", callContext_, computed, installerPath);
      return true;
    case DigestVerdict::Failed:
      HALVO_LOG_WARN("{} File hash mismatch: expected '{}', got '{}', file: '{}'", callContext_, expectedSha256,
                     computed, installerPath);
      return false;
    case DigestVerdict::NoDigest:
      break;
  }
  // The SDK validated its own download; there is no digest of ours to hold it against.
  return true;
}

bool OpswatSdk::DownloadThroughClient(std::int32_t patchId, const std::string& productName, std::int32_t signatureId,
                                      bool backgroundPatching, bool& verified, std::string& installerPath,
                                      std::string& expectedSha256) {
  HALVO_LOG_INFO("{} Downloading manually, which requires GetLatestInstaller to retrieve url", callContext_);
  bool ignored = false;
  json result;
  // A query without download yields the URL and digests. Its verified value is discarded because
  // the file is checked here instead.
  if (!GetLatestInstallerObject(patchId, productName, signatureId, false, backgroundPatching, ignored, result)) {
    HALVO_LOG_ERROR("{} Cannot get installer URL", callContext_);
    return false;
  }
  std::string url;
  if (auto it = result.find("url"); it != result.end() && it->is_string()) url = it->get<std::string>();
  if (url.empty()) {
    CaptureDistress(kDistressError, fmt::format("KELTOPM_INSTALLER_URL_UNAVAILABLE_{}_{}", signatureId, patchId),
            fmt::format("Cannot get the URL to download product {}. json={}", productName, result.dump()));
    return false;
  }
  const auto fileName = url_utils::FileNameFromUrl(url);
  // The installer keeps its own name in a folder of this run, so that runs side by side never
  // write, or remove, one another's file (nor the transfer's ".tmp" beside it).
  const fs::path folder = FetchFolder();
  // An empty path means no run folder could be had, so nothing is downloaded.
  if (folder.empty()) return false;
  const auto download = httpClient_->Download(url, folder, "", fileName, "",
                                              cache_node_flags::kUpdateIfFiletimeChange);
  if (!download.success) {
    CaptureDistress(kDistressError, fmt::format("KELTOPM_INSTALLER_CACHING_{}_{}", signatureId, patchId),
            string_utils::MaskUrlCredentials(fmt::format("Cannot download url {} from caching for product {}. json={}",
                                                         url, productName, result.dump()),
                                             url, string_utils::MaskUrl(url)));
    return false;
  }
  // Built from the name the client reports back, joined to the run folder.
  installerPath = (folder / download.file_name).string();
  expectedSha256 = ExpectedSha256(result);
  std::string computed;
  const auto verdict = CheckFileDigest(installerPath, result, computed);
  // verified is true only on a digest match, and only that case returns true.
  verified = verdict == DigestVerdict::Passed;
  switch (verdict) {
    case DigestVerdict::Passed:
      HALVO_LOG_INFO("{} File hash verified: '{}', file: '{}'", callContext_, computed, download.file_name);
      return true;
    case DigestVerdict::Failed:
      HALVO_LOG_WARN("{} File hash mismatch: expected '{}', got '{}', file: '{}'", callContext_, expectedSha256,
                     computed, download.file_name);
      break;
    case DigestVerdict::NoDigest:
      // A file fetched by this program is used only against a digest from the patch data.
      HALVO_LOG_WARN("{} No expected hash for the downloaded file '{}'; it is not used", callContext_,
                     download.file_name);
      break;
  }
  // A file that is not used does not stay beside the installers.
  if (opswat_paths::IsInsideFolder(fs::path(installerPath), folder)) {
    fileutils::RemoveWithRetries(fs::path(installerPath));
  }
  return false;
}

// ---- Installation ----

bool OpswatSdk::InstallPatchOrProduct(std::int32_t patchId, const std::string& name, std::int32_t signature,
                                      bool forceClose, std::string& installerPath, bool* restartRequired,
                                      bool* cannotTerminate, bool isPatch, bool backgroundPatching) {
  if (!Ready()) {
    NotInitialized("InstallPatchOrProduct");
    return false;
  }
  bool verified = false;
  std::string expected;
  // skipDownloadClient false lets the HTTP client be tried first. installerPath is filled for the
  // caller even when the install below fails.
  if (!DownloadInstaller(patchId, name, signature, backgroundPatching, verified, installerPath, expected, false)) {
    CaptureDistress(kDistressError, fmt::format("KELTOPM_INSTALL_FAILED_ON_DOWNLOAD_{}_{}", signature, patchId),
            fmt::format("InstallPatchOrProduct[{}:{}] FAILED {} install failed on DOWNLOAD", name, patchId,
                        isPatch ? "Patch" : "Product"));
    return false;
  }
  if (!verified) {
    // Only the SDK's own download gets here unverified; the SDK checked its signature.
    HALVO_LOG_WARN("{} was downloaded by the SDK without a hash verdict from OPSWAT data.", callContext_);
  }
  return InstallFromFiles(patchId, name, signature, forceClose, installerPath, restartRequired, cannotTerminate,
                          isPatch, backgroundPatching);
}

bool OpswatSdk::InstallFromFiles(std::int32_t patchId, const std::string& name, std::int32_t signature,
                                 bool forceClose, const std::string& installerPath, bool* restartRequired,
                                 bool* cannotTerminate, bool, bool backgroundPatching) {
  // restartRequired and cannotTerminate are dereferenced and must point to valid flags.
  if (!Ready()) {
    NotInitialized("InstallFromFiles");
    return false;
  }
  bool force = forceClose;
  // A background patch first tries without force close. The caller's forceClose is kept for the
  // retry decision below.
  if (backgroundPatching) {
    HALVO_LOG_INFO("{} Supports background_patching, will ignore force setting at first", callContext_);
    force = false;
  }
  std::string details;
  if (ApiInstallFromFiles(patchId, name, signature, force, backgroundPatching, installerPath, restartRequired,
                          cannotTerminate, details)) {
    HALVO_LOG_INFO("{} InstallPatchOrProduct SUCCEEDED install", callContext_);
    return true;
  }
  const auto failure =
      fmt::format("{} InstallPatchOrProduct FAILED install failed for: {}. Background[{}] Force[{}] Details: {}",
                  callContext_, name, backgroundPatching, force, details);
  // If the product could not be closed outside background mode, the result is a warning and false.
  // Any other failure is an error and false, except a background patch that could not close and
  // was asked to force close. Example: backgroundPatching and forceClose both true with a
  // cannot-close status lead to the retry.
  const bool couldNotClose = *cannotTerminate;
  if (couldNotClose && !backgroundPatching) {
    CaptureDistress(kDistressWarn,
            fmt::format("KELTOPM_INSTALL_FROM_FILES_FAILED_CANNOT_TERMINATE_PRODUCT_{}_{}", signature, patchId),
            failure);
    return false;
  }
  if (!(couldNotClose && backgroundPatching && forceClose)) {
    CaptureDistress(kDistressError, fmt::format("KELTOPM_INSTALL_FROM_FILES_FAILED_{}_{}", signature, patchId), failure);
    return false;
  }
  HALVO_LOG_INFO("{} InstallPatchOrProduct Retrying install", callContext_);
  // The retry forces close and turns background patching off.
  if (ApiInstallFromFiles(patchId, name, signature, true, false, installerPath, restartRequired, cannotTerminate,
                          details)) {
    HALVO_LOG_INFO("{} InstallPatchOrProduct SUCCEEDED for install after retry with force close", callContext_);
    return true;
  }
  CaptureDistress(kDistressError, fmt::format("KELTOPM_INSTALL_FROM_FILES_FAILED_{}_{}", signature, patchId),
          fmt::format(
              "{} InstallPatchOrProduct FAILED ON RETRY install failed for: {}. Background[{}] Force[{}] Details: {}",
              callContext_, name, backgroundPatching, force, details));
  return false;
}

bool OpswatSdk::ApiInstallFromFiles(std::int32_t patchId, const std::string& name, std::int32_t signature,
                                    bool forceClose, bool backgroundPatching, const std::string& installerPath,
                                    bool* restartRequired, bool* cannotTerminate, std::string& details) {
  try {
    HALVO_LOG_INFO("{} API::InstallFromFiles: Install product from provided installer", callContext_);
    *restartRequired = false;
    *cannotTerminate = false;
    if (forceClose) HALVO_LOG_INFO("{} has force close enabled", callContext_);
    const auto invoked = Invoke(opswat_sdk::Request({{"method", opswat_sdk::kMethodInstallFromFiles},
                                                     {"signature", static_cast<std::int64_t>(signature)},
                                                     {"path", installerPath},
                                                     {"force_close", forceClose ? 1 : 0},
                                                     {"patch_id", static_cast<std::int64_t>(patchId)},
                                                     {"background_patching", backgroundPatching ? 1 : 0}}));
    *cannotTerminate = invoked.status == opswat_sdk::kStatusCannotCloseApplication;
    json answer;
    if (!CheckResult(invoked, "InstallFromFiles", name, std::to_string(patchId), answer, &details)) return false;
    const auto& result = answer.at("result");
    const auto& restart = result.at("require_restart");
    *restartRequired = restart.is_number() && restart == json(1);
    if (settings_->MacRebootAlways()) *restartRequired = true;
    // A different patch_id raises an internal distress but still returns true. A missing one
    // throws, and the method returns false.
    if (result.at("patch_id") != json(static_cast<std::int64_t>(patchId))) {
      CaptureDistress(kDistressInternal, fmt::format("KELTOPM_UNEXPECTED_{}_PATCHID_{}", signature, patchId),
              fmt::format("{}:{}", name, invoked.response));
    }
    HALVO_LOG_INFO("{} API::InstallFromFiles path:{} SUCCEEDED: Restart Required[{}]", callContext_, installerPath,
                   *restartRequired);
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("{} threw exception [{}] - {}", "InstallFromFiles", e.what(), callContext_);
    return false;
  }
}

// ---- Debug dumps ----

void OpswatSdk::EnableDebugDump() {
  HALVO_LOG_INFO("EnableDebugDump");
  OpswatSdkDebugMgr::CreateDebugMarker();
  // Errors recorded before this point no longer decide whether dumps are saved.
  lastSdkError_ = 0;
}

void OpswatSdk::DeleteAndDisableDebugDump() {
  HALVO_LOG_INFO("DeleteAndDisableDebugDump");
  OpswatSdkDebugMgr::CleanUpDebugFiles();
}

void OpswatSdk::SaveAndDisableDebugDump(int phase, int result) {
  HALVO_LOG_INFO("SaveAndDisableDebugDump");
  // The dump is named by the time text, the phase name and the result name. An unknown phase or
  // result maps to "ERR".
  OpswatSdkDebugMgr::SaveDebugFiles(OpswatSdkDebugMgr::TimeText(), opswat_sdk::DumpPhaseName(phase),
                                    opswat_sdk::DumpResultName(result), installerDownloadToken_);
}

const fs::path& OpswatSdk::FetchFolder() {
  // One run folder per object, made on first use and kept until ApplyFinished drops it; the
  // returned reference stays valid until then.
  if (!fetchFolder_) fetchFolder_ = std::make_unique<work_names::RunFolder>(fs::path(paths_->PatchesPath()));
  return fetchFolder_->Path();
}

void OpswatSdk::ApplyFinished(bool foundIssuesOnApply) {
  const fs::path patches(paths_->PatchesPath());
  // Dropping the run folder object first means a later FetchFolder makes a new one.
  fetchFolder_.reset();
  work_names::RemoveLeftovers(patches);
  // What is not under a working name is the SDK's own download, which tells no run from another:
  // it is removed as ever, when last written before the current second (another run's SDK may be
  // writing one now). Working names left now belong to runs still working beside this one.
  const auto cutoff = std::chrono::system_clock::now();
  std::error_code error;
  // A listing error ends the loop quietly. Entries under a working name are left to their runs.
  for (fs::directory_iterator it(patches, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    if (work_names::WorkNameOwner(it->path().filename().string())) continue;
    std::error_code statusError;
    // symlink_status does not follow links, so a link is neither a directory nor a regular file
    // and is left in place.
    const auto type = it->symlink_status(statusError).type();
    if (type == fs::file_type::directory) {
      // A directory keeps its own entry; its contents go through CleanupOldFiles with the pattern
      // ".*" and the same cutoff.
      fileutils::CleanupOldFiles(it->path(), ".*", cutoff, 0, 0);
    } else if (type == fs::file_type::regular && fileutils::WrittenBeforeSecondOf(it->path(), cutoff, statusError)) {
      fileutils::RemoveWithRetries(it->path());
    }
  }
  HALVO_LOG_INFO("Apply finished, found_issues_on_apply: {}, GetLastError: {}", foundIssuesOnApply,
                 lastSdkError_);
  // These fields feed HandleDebugDumps when the object is destroyed. Apply issues or any recorded
  // SDK error force a save with an error result.
  forceSave_ = foundIssuesOnApply || lastSdkError_ != 0;
  dumpResult_ = forceSave_ ? kDumpResultError : kDumpResultInfo;
  dumpNotNeeded_ = false;
  dumpPhase_ = kDumpPhaseApply;
}

void OpswatSdk::HandleDebugDumps(bool lastOperationSucceeded) {
  // Nothing happens while dumpNotNeeded_ is set. Dumps are deleted when the operation succeeded,
  // nothing forces a save and successful dumps are not kept. Otherwise they are saved with the
  // current phase and result.
  if (dumpNotNeeded_) {
    HALVO_LOG_INFO("Skipping debug dump logs because this operation doesn't require them");
    return;
  }
  if (!saveSuccessfulDumps_ && lastOperationSucceeded && !forceSave_) {
    HALVO_LOG_INFO("Provider dump logs skipped");
    DeleteAndDisableDebugDump();
    return;
  }
  HALVO_LOG_INFO("We are saving dump logs. Save success logs setting: {} Last Op Success: {}",
                 saveSuccessfulDumps_, lastOperationSucceeded);
  SaveAndDisableDebugDump(dumpPhase_, dumpResult_);
}

}  // namespace halvo
