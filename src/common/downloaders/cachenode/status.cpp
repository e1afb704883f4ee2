/*
 * Turns the library's status codes into their fixed texts by scanning a constant table; a code not
 * found in the table is logged and gets a generic text.
 */
#include "common/downloaders/cachenode/status.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/downloaders/cachenode/library_log.h"

namespace cachenode {
namespace {

// The entries are not in numeric order (-41 comes before -35), which does not matter because the
// lookup scans every entry. Adding an entry needs the size raised: more initialisers than 48 do
// not compile, and fewer leave default {0, ""} pairs after {0, "Ok"}.
constexpr std::array<std::pair<int, std::string_view>, 48> kStatusTable{{
    {0, "Ok"},
    {-1, "File Ready"},
    {-2, "File Downloading"},
    {-3, "File Unknown"},
    {-4, "Chunk not available"},
    {-5, "Invalid chunk"},
    {-6, "File Removed (SHA256 is different)"},
    {-7, "File Removed (user request)"},
    {-8, "File not Removed (internal problem)"},
    {-9, "File not Removed (time constraints)"},
    {-10, "File not Updated (time constraints)"},
    {-11, "No addresses have been provided"},
    {-12, "No valid listener have been found"},
    {-13, "Certificate is not provided"},
    {-14, "Invalid Certificate"},
    {-15, "Max tries reached"},
    {-16, "Incorrect SHA256"},
    {-17, "SHA256 is still different after forced update"},
    {-18, "SHA256 is not provided"},
    {-19, "curl_easy_init() failed"},
    {-20, "curl_easy_perform() failed"},
    {-21, "CheckFile failed"},
    {-22, "Incorrect CRC"},
    {-23, "Can't open file"},
    {-24, "Error reading file"},
    {-25, "HeartBeat Failed"},
    {-26, "Error loading remote config"},
    {-27, "Error saving remote config"},
    {-28, "Only LocalHost is Allowed"},
    {-29, "Error creating folders"},
    {-30, "Error creating file"},
    {-31, "The file has been marked for remove"},
    {-32, "Invalid amount of data sent"},
    {-33, "Cache is full"},
    {-34, "ResetCache Failed"},
    {-41, "Maximum Connections Reached"},
    {-35, "Internal Error"},
    {-36, "Bad URL"},
    {-37, "Cannot resolve host for url"},
    {-38, "URL is local host"},
    {-39, "Effective URL is local host"},
    {-40, "Invalid protocol"},
    {-42, "Global time reached"},
    {-43, "The maximum number of blocks per session has been reached"},
    {-44, "The maximum number of queued works per session has been reached"},
    {-45, "Exit of the service was forced"},
    {-46, "The maximum number of redirections in header has been reached"},
    {-100, "Unknown"},
}};

constexpr std::string_view kUnknownCodeText = "Internal error";

}  // namespace

// The first match wins: StatusText(-36) returns "Bad URL", while -47 logs "Internal Error" and
// returns "Internal error".
std::string StatusText(int code) {
  for (const auto& [known, text] : kStatusTable) {
    if (known == code) return std::string(text);
  }
  CACHENODE_LOG_ERROR("Internal Error");
  return std::string(kUnknownCodeText);
}

}  // namespace cachenode
