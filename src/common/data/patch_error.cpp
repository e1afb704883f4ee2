/*
 * Turns numeric result codes into text and JSON under two separate schemes. A PatchError pairs an
 * agent code with a message, which comes from ErrorMessage's fixed switch when only a code is
 * given, and it serializes the code as a JSON number. SDK codes are looked up in a static table of
 * description, short key and code and travel as SdkResultInfo, whose JSON form holds the code as a
 * decimal string; SdkResultFromJson reads that form back. A code found in neither place is not
 * rejected: each path falls back to a fixed unknown text and keeps the code.
 */
#include "common/data/patch_error.h"

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logger/logger.h"

namespace halvo {

// Keeps the caller's message as given, even when it is empty; only the one-argument form fills it
// from ErrorMessage.
PatchError::PatchError(std::int32_t code, std::string message) : code(code), message(std::move(message)) {}

// The message is fixed at construction, so a code that matches no case in ErrorMessage carries
// "Unknown Error Code" from then on.
PatchError::PatchError(std::int32_t code) : code(code), message(patch_error::ErrorMessage(code)) {}

namespace patch_error {
namespace {

// String views into literals, so the table can be built at compile time; LookupSdkResult copies
// the texts into std::string for each result.
struct SdkResultRow {
  std::string_view description;
  // After lookup and SdkResultToJson, shortId becomes the JSON "key" and description becomes
  // "message".
  std::string_view shortId;
  std::int32_t code;
};

// The default text of ErrorMessage. It differs from the SDK fallback texts below, so an unknown
// agent code and an unknown SDK code read differently.
constexpr std::string_view kUnknownErrorCode = "Unknown Error Code";
// Returned together with the caller's own code when no row matches, so the number survives even
// though the key and text are generic.
constexpr std::string_view kUnknownSdkShortId = "KPM-Unknown";
constexpr std::string_view kUnknownSdkDescription = "Unknown Error";

// Success codes keep their digits as the short id, SDK failures take "KPM-",
// negated HTTP statuses their bare status number.
constexpr std::array<SdkResultRow, 169> kSdkResults{{
    {"Succeeded", "0", 0},
    {"Succeeded with no result", "1", 1},
    {"Succeeded; nothing to do", "2", 2},
    {"Succeeded; already up to date", "3", 3},
    {"Succeeded with partial result", "4", 4},
    {"Succeeded; result taken from cache", "5", 5},
    {"Succeeded; operation pending", "6", 6},
    {"Succeeded; operation in progress", "7", 7},
    {"Succeeded; operation queued", "8", 8},
    {"Succeeded but requires logoff", "9", 9},
    {"Succeeded but requires restart", "10", 10},
    {"Succeeded; restart already pending", "11", 11},
    {"Succeeded but requires application restart", "12", 12},
    {"Succeeded; already installed", "13", 13},
    {"Succeeded but validation failed", "14", 14},
    {"Succeeded but cannot validate", "15", 15},
    {"HTTP ok", "200", 200},
    {"HTTP created", "201", 201},
    {"HTTP non-authoritative information", "203", 203},
    {"HTTP no content", "204", 204},
    {"HTTP reset content", "205", 205},
    {"HTTP partial content", "206", 206},
    {"Product installed", "1000", 1000},
    {"Product already up to date", "1001", 1001},
    {"Product installation scheduled", "1002", 1002},
    {"Product restart required", "1003", 1003},
    {"Partially installed; product restart required", "1004", 1004},
    {"Download completed", "2000", 2000},
    {"Scan completed", "5000", 5000},
    {"Scan completed; no patches found", "5001", 5001},
    {"Scan completed; patches found", "5002", 5002},
    {"Scan completed with partial results", "5003", 5003},
    {"Scan completed from cached data", "5004", 5004},
    {"Scan completed; product not detected", "5005", 5005},
    {"Scan completed; definitions out of date", "5006", 5006},
    {"Unknown failure", "KPM-1", -1},
    {"Invalid argument", "KPM-2", -2},
    {"Out of memory", "KPM-3", -3},
    {"Not supported", "KPM-4", -4},
    {"API not initialized", "KPM-5", -5},
    {"API already initialized", "KPM-6", -6},
    {"Invalid license", "KPM-7", -7},
    {"License expired", "KPM-8", -8},
    {"Invalid JSON input", "KPM-9", -9},
    {"Invalid JSON output", "KPM-10", -10},
    {"Invalid method", "KPM-11", -11},
    {"Missing parameter", "KPM-12", -12},
    {"Invalid parameter value", "KPM-13", -13},
    {"Access denied", "KPM-14", -14},
    {"Insufficient privileges", "KPM-15", -15},
    {"Operation cancelled", "KPM-16", -16},
    {"No connection", "KPM-17", -17},
    {"Connection failed", "KPM-18", -18},
    {"Connection timeout", "KPM-19", -19},
    {"Proxy error", "KPM-20", -20},
    {"DNS resolution failed", "KPM-21", -21},
    {"SSL error", "KPM-22", -22},
    {"Certificate validation failed", "KPM-23", -23},
    {"File not found", "KPM-24", -24},
    {"Path not found", "KPM-25", -25},
    {"File read failed", "KPM-26", -26},
    {"File write failed", "KPM-27", -27},
    {"File corrupted", "KPM-28", -28},
    {"Disk full", "KPM-29", -29},
    {"Signature verification failed", "KPM-30", -30},
    {"Hash mismatch", "KPM-31", -31},
    {"Product not found", "KPM-32", -32},
    {"Product not supported", "KPM-33", -33},
    {"Product not installed", "KPM-34", -34},
    {"Component not found", "KPM-35", -35},
    {"Component load failed", "KPM-36", -36},
    {"Definitions not found", "KPM-37", -37},
    {"Definitions out of date", "KPM-38", -38},
    {"Uninstall failed", "KPM-39", -39},
    {"Uninstall timeout", "KPM-40", -40},
    {"Process start failed", "KPM-41", -41},
    {"Process terminated", "KPM-42", -42},
    {"Service not running", "KPM-43", -43},
    {"Service start failed", "KPM-44", -44},
    {"Registry read failed", "KPM-45", -45},
    {"Registry write failed", "KPM-46", -46},
    {"WMI query failed", "KPM-47", -47},
    {"COM initialization failed", "KPM-48", -48},
    {"Thread timeout", "KPM-49", -49},
    {"Thread creation failed", "KPM-50", -50},
    {"Operation timeout", "KPM-51", -51},
    {"Operation not permitted", "KPM-52", -52},
    {"Operation already running", "KPM-53", -53},
    {"Invalid state", "KPM-54", -54},
    {"Buffer too small", "KPM-55", -55},
    {"Data not available", "KPM-56", -56},
    {"Resource in use", "KPM-57", -57},
    {"Resource not available", "KPM-58", -58},
    {"Library load failed", "KPM-59", -59},
    {"Entry point not found", "KPM-60", -60},
    {"Unexpected response", "KPM-61", -61},
    {"Parse error", "KPM-62", -62},
    {"Internal error", "KPM-63", -63},
    {"User session not found", "KPM-64", -64},
    {"Impersonation failed", "KPM-65", -65},
    {"HTTP multiple choices", "300", -300},
    {"HTTP moved permanently", "301", -301},
    {"HTTP found", "302", -302},
    {"HTTP see other", "303", -303},
    {"HTTP not modified", "304", -304},
    {"HTTP use proxy", "305", -305},
    {"HTTP temporary redirect", "307", -307},
    {"HTTP bad request", "400", -400},
    {"HTTP unauthorized", "401", -401},
    {"HTTP forbidden", "403", -403},
    {"HTTP not found", "404", -404},
    {"HTTP method not allowed", "405", -405},
    {"HTTP not acceptable", "406", -406},
    {"HTTP proxy authentication required", "407", -407},
    {"HTTP request timeout", "408", -408},
    {"HTTP conflict", "409", -409},
    {"HTTP gone", "410", -410},
    {"HTTP length required", "411", -411},
    {"HTTP precondition failed", "412", -412},
    {"HTTP request entity too large", "413", -413},
    {"HTTP request URI too long", "414", -414},
    {"HTTP unsupported media type", "415", -415},
    {"HTTP requested range not satisfiable", "416", -416},
    {"HTTP expectation failed", "417", -417},
    {"HTTP internal server error", "500", -500},
    {"HTTP not implemented", "501", -501},
    {"HTTP bad gateway", "502", -502},
    {"HTTP service unavailable", "503", -503},
    {"HTTP gateway timeout", "504", -504},
    {"HTTP version not supported", "505", -505},
    {"HTTP variant also negotiates", "506", -506},
    {"Patch not found", "KPM-1000", -1000},
    {"Patch not applicable", "KPM-1001", -1001},
    {"Patch already installed", "KPM-1002", -1002},
    {"Patch download failed", "KPM-1003", -1003},
    {"Patch download timeout", "KPM-1004", -1004},
    {"Patch download URL not found", "KPM-1005", -1005},
    {"Patch file corrupted", "KPM-1006", -1006},
    {"Patch hash mismatch", "KPM-1007", -1007},
    {"Patch signature invalid", "KPM-1008", -1008},
    {"Installer not found", "KPM-1009", -1009},
    {"Installer start failed", "KPM-1010", -1010},
    {"Installer timeout", "KPM-1011", -1011},
    {"Installer returned an error", "KPM-1012", -1012},
    {"Installer cancelled", "KPM-1013", -1013},
    {"Unsupported installer type", "KPM-1014", -1014},
    {"Unsupported architecture", "KPM-1015", -1015},
    {"Unsupported operating system", "KPM-1016", -1016},
    {"Unsupported language", "KPM-1017", -1017},
    {"Prerequisite missing", "KPM-1018", -1018},
    {"Insufficient disk space", "KPM-1019", -1019},
    {"Product version not detected", "KPM-1020", -1020},
    {"Product version mismatch after install", "KPM-1021", -1021},
    {"Newer version already installed", "KPM-1022", -1022},
    {"Installation not allowed by policy", "KPM-1023", -1023},
    {"Application is running", "KPM-1026", -1026},
    {"User interaction required", "KPM-1027", -1027},
    {"No user logged on", "KPM-1028", -1028},
    {"Install as user failed", "KPM-1029", -1029},
    {"Cannot close application", "KPM-1030", -1030},
    {"Restart pending before installation", "KPM-1031", -1031},
    {"Installation rolled back", "KPM-1033", -1033},
    {"Installation failed", "KPM-1034", -1034},
    {"Installation timeout", "KPM-1036", -1036},
    {"Installer exit code unknown", "KPM-1037", -1037},
    {"Uninstall of previous version failed", "KPM-1038", -1038},
    {"Patch content extraction failed", "KPM-1039", -1039},
    {"Installation source not available", "KPM-1040", -1040},
    {"Another MSI installation process running", "KPM-1041", -1041},
}};

}  // namespace

// Covers the agent's own codes, not SDK codes. The literal cases skip 10 to 15, and any code that
// matches no case, negative ones included, falls to the default.
std::string ErrorMessage(std::int32_t code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "Failed to open parameters storage.";
    case 2: return "Failed to read json policy.";
    case 3: return "Failed to hash policy.";
    case 4: return "Failed to parse json policy.";
    case 5: return "Failed to validate json policy.";
    case 6: return "Products not found in policy storage.";
    case 7: return "Failed to load winget library.";
    case 8: return "Failed to read json OS config.";
    case 9: return "Failed to read hash OS config.";
    case 16: return "Failed to parse json OS config.";
    case 17: return "Failed to validate json OS config.";
    case 18: return "Product missing catalog definition file.";
    case 19: return "Timeout while applying patch or installed";
    case 20: return "Unable to retrieve dnf plugin directory, please check if dnf plugins are enabled.";
    case 21: return "Failed to create dnf plugin, please check if dnf plugins are enabled.";
    case 22: return "Failed to create or validate yum plugin, please check if yum plugins are enabled.";
    case 23: return "Failed to process SUSE scan output.";
    case 24: return "Failed to download patch.";
    case 25: return "Unable to retrieve dnf4 path";
    // These named constants are case labels, so the language requires them to differ from each
    // other and from every literal case above; a clash fails to compile.
    case kNoOsPatchSource: return "No OS patch source is available on this system.";
    case kUnableToCloseProduct: return "Unable to close the product";
    case kRebootRequired: return "Reboot required to finish installation";
    default: return std::string(kUnknownErrorCode);
  }
}

// Always writes both fields, including a message that is empty.
nlohmann::json ToJson(const PatchError& error) {
  // The code stays a JSON number here, e.g. {"code": 24, "message": "Failed to download patch."}
  // for PatchError(24), unlike SdkResultToJson, which writes it as a string.
  return nlohmann::json{{"code", error.code}, {"message", error.message}};
}

SdkResultInfo LookupSdkResult(std::int32_t code) {
  // Scans the whole table in declaration order, and the first row with an equal code wins.
  // Example: -404 gives {-404, "404", "HTTP not found"}.
  for (const auto& row : kSdkResults) {
    if (row.code == code) return {row.code, std::string(row.shortId), std::string(row.description)};
  }
  // Reached for codes that no row lists. Example: -1024, which falls between the rows for -1023
  // and -1026, gives {-1024, "KPM-Unknown", "Unknown Error"}.
  return {code, std::string(kUnknownSdkShortId), std::string(kUnknownSdkDescription)};
}

nlohmann::json SdkResultToJson(const SdkResultInfo& info) {
  // Formats the code as a decimal string, so -1003 becomes "-1003". SdkResultFromJson reads only
  // that string form, so the two must change together.
  return nlohmann::json{{"code", fmt::format("{}", info.code)}, {"key", info.shortId}, {"message", info.description}};
}

void SdkResultFromJson(const nlohmann::json& value, SdkResultInfo& info) {
  // Without an object holding "code", info.code keeps the value it had on entry, while key and
  // message are still overwritten below.
  if (value.is_object() && value.contains("code")) {
    try {
      // get<std::string> throws when the code is stored as a JSON number, and std::stoi throws for
      // text with no leading digits or for a value outside int. std::stoi also accepts a valid
      // prefix, so "12x" yields 12.
      info.code = std::stoi(value.at("code").get<std::string>());
    } catch (const std::exception& e) {
      // After any of these failures info.code is left unchanged. The replace handler makes dump
      // substitute invalid UTF-8 instead of throwing inside this catch block.
      HALVO_LOG_ERROR("Failure to convert PatchError code from json: [{} -{}]", e.what(),
                      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  // A missing "key" or "message" becomes an empty string rather than keeping what info held
  // before.
  info.shortId = value.value("key", "");
  info.description = value.value("message", "");
}

}  // namespace patch_error

namespace sdk_result_info {

// Replaces whatever out held with the SdkResultToJson form.
void ToJson(nlohmann::json& out, const SdkResultInfo& info) { out = patch_error::SdkResultToJson(info); }

}  // namespace sdk_result_info
}  // namespace halvo
