/*
 * Loads the winget wrapper library, resolves its invoke and free entry points, and runs JSON
 * requests through them. Load must come before Invoke, because until the library and both entry
 * points are present, Invoke answers with kLibraryNotLoadedCode without calling anything. Invoke
 * logs the request and the response, returns the library's buffer through a ResponseGuard, and
 * folds the call's return code and the answer's "error" member into one WingetResponse. GetError
 * reads that member both here and for the product readers.
 */
#include "patchers/winget/winget_sdk.h"

#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/data/patch_error.h"
#include "common/logger/log_pieces.h"
#include "common/logger/logger.h"
#include "common/monitoring/distress_monitor.h"
#include "common/utility/json_utils.h"
#include "common/utility/string_utils.h"

namespace halvo {
namespace {

using nlohmann::json;

constexpr std::string_view kLoadFailed = "Loadlibrary [{}] failed: [{}] ";
constexpr std::string_view kEntryPointMissing = "Failed to get library function pointer [{}], error: [{}]";
constexpr std::string_view kNotLoaded = "Library function not loaded";
constexpr int kLogIndent = 2;

// Any exception from the distress monitor is swallowed, so a load failure is reported but never
// thrown out of Load.
void CaptureLoadFailure(const std::string& message) {
  try {
    DistressMonitor::Instance().Capture(kDistressError, winget_sdk::kLoadDistressCode, message);
  } catch (...) {
    HALVO_LOG_FATAL("Failed to capture distress message!");
  }
}

std::string ForLog(const json& value, bool maskCredentials) {
  // Indent 2, non-ASCII text kept as is, and invalid UTF-8 replaced rather than thrown, so logging
  // cannot fail on bad bytes; masking works on the dumped text.
  auto text = value.dump(kLogIndent, ' ', false, json::error_handler_t::replace);
  return maskCredentials ? string_utils::MaskUrlCredentials(text) : text;
}

// Logs "<label>: '<text>'", in several records when it is long.
void LogJson(std::string_view label, const std::string& text) {
  HALVO_LOG_IN_PIECES(info, fmt::format("{}: '", label), text, "'");
}

// Gives the response back to the library exactly once, however the call ends.
class ResponseGuard {
 public:
  // Holds a reference to the caller's pointer, so it releases whatever the pointer holds when the
  // guard is destroyed; the release call is made even when the library left the pointer null.
  ResponseGuard(WingetSdk::FreeFunction* release, char*& response) : release_(release), response_(response) {}
  ~ResponseGuard() { release_(response_); }
  ResponseGuard(const ResponseGuard&) = delete;
  ResponseGuard& operator=(const ResponseGuard&) = delete;

 private:
  WingetSdk::FreeFunction* release_;
  char*& response_;
};

// A fractional code beyond the int32 range reads as this value, as the x86-64 conversion gives:
// still a failure, never mistaken for success.
constexpr std::int32_t kOutOfRangeCode = std::numeric_limits<std::int32_t>::min();

std::int32_t ReadErrorCode(const json& code) {
  // Integer codes are read directly; a fractional code goes through json_utils::ToInt32 and
  // becomes kOutOfRangeCode when that gives no value.
  if (!code.is_number_float()) return code.get<std::int32_t>();
  return json_utils::ToInt32(code).value_or(kOutOfRangeCode);
}

}  // namespace

WingetSdk::WingetSdk(std::filesystem::path libraryPath) : libraryPath_(std::move(libraryPath)) {}

WingetSdk::~WingetSdk() = default;

void WingetSdk::Load() {
  // Load can be called again: an already loaded module is kept, and LoadEntryPoints looks up only
  // the entry points still missing.
  if (!module_.IsLoaded()) {
    auto loaded = platform::LoadedLibrary::Load(libraryPath_);
    if (!loaded) {
      HALVO_LOG_DEBUG("Loading [{}]: {}", libraryPath_.string(), loaded.error().detail);
      CaptureLoadFailure(fmt::format(fmt::runtime(kLoadFailed), winget_sdk::kLibraryFileName, loaded.error().code));
      return;
    }
    module_ = std::move(*loaded);
  }
  LoadEntryPoints();
}

void WingetSdk::LoadEntryPoints() {
  if (!invoke_) {
    auto found = platform::FindEntryPoint<InvokeFunction>(module_, winget_sdk::kInvokeEntryPoint);
    // A missing invoke entry point returns before free is looked up, so Invoke stays unusable.
    if (!found) {
      CaptureLoadFailure(fmt::format(fmt::runtime(kEntryPointMissing), winget_sdk::kInvokeEntryPoint, found.error().code));
      return;
    }
    invoke_ = *found;
  }
  if (!free_) {
    auto found = platform::FindEntryPoint<FreeFunction>(module_, winget_sdk::kFreeEntryPoint);
    if (!found) {
      CaptureLoadFailure(fmt::format(fmt::runtime(kEntryPointMissing), winget_sdk::kFreeEntryPoint, found.error().code));
      return;
    }
    free_ = *found;
  }
}

WingetResponse WingetSdk::Invoke(const std::string& request, bool maskCredentials) {
  if (!module_.IsLoaded() || !invoke_ || !free_) {
    HALVO_LOG_ERROR("{}", kNotLoaded);
    return WingetResponse{winget_sdk::kLibraryNotLoadedCode, patch_error::ErrorMessage(winget_sdk::kLibraryNotLoadedCode),
                          {}, {}};
  }
  // Parsing the request first means a request that is not JSON throws before the library is
  // called.
  const auto parsedRequest = json::parse(request);
  LogJson("Request", ForLog(parsedRequest, maskCredentials));

  char* rawResponse = nullptr;
  const std::int32_t callCode = invoke_(request.c_str(), &rawResponse);
  // The guard is created right after the call, so the buffer goes back to the library even when
  // the nesting check or the parse below throws; result.response holds its own copy of the text.
  ResponseGuard guard(free_, rawResponse);

  WingetResponse result;
  json parsed;  // null without a response
  if (rawResponse) {
    result.response = rawResponse;
    json_utils::CheckDocumentNesting(result.response);
    parsed = json::parse(result.response);
    LogJson("Response", ForLog(parsed, maskCredentials));
    // logPath is kept on failure too, so the log of a failed call can still be copied.
    if (parsed.is_object() && parsed.contains("logPath")) result.logPath = parsed.at("logPath").get<std::string>();
  }
  auto [errorCode, errorMessage] = winget_sdk::GetError(parsed);
  // Worked cases: call code 3 with no "error" gives code 3, an empty message and an empty
  // response. Call code 3 with error code 5 gives code 5 with the answer's message. Call code 0
  // with {"error":{"code":5,"message":"m"}} gives code 5 and message "m", with the response text
  // kept.
  if (callCode != 0) {
    result.response.clear();
    if (errorCode != 0) {
      result.code = errorCode;
      result.message = std::move(errorMessage);
    } else {
      result.code = callCode;
    }
    return result;
  }
  result.code = errorCode;
  result.message = std::move(errorMessage);
  return result;
}

namespace winget_sdk {

std::filesystem::path LibraryPathIn(const std::wstring& agentInstallFolder) {
  return std::filesystem::path(string_utils::WideToUtf8(agentInstallFolder)) / kLibraryFileName;
}

std::unique_ptr<WingetSdk> MakeWingetSdk(const std::filesystem::path& libraryPath) {
  auto sdk = std::make_unique<WingetSdk>(libraryPath);
  sdk->Load();
  // The bridge is returned even when loading failed; its Invoke then reports
  // kLibraryNotLoadedCode.
  return sdk;
}

std::pair<std::int32_t, std::string> GetError(const json& value) {
  // A non-object, an empty object or an object without "error" reads as success; an "error"
  // lacking "code" or "message" throws out_of_range.
  if (!value.is_object() || value.empty() || !value.contains("error")) return {0, {}};
  const auto& error = value.at("error");
  return {ReadErrorCode(error.at("code")), error.at("message").get<std::string>()};
}

}  // namespace winget_sdk
}  // namespace halvo
