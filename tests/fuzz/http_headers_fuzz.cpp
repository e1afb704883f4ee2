// The direct client's reading of a response: the header block of the saved body, the file name
// a Content-Disposition value carries, and the name the download is stored under.
// Input: the first line is the URL, the rest the header text libcurl collected.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/downloaders/curl_http_client.h"
#include "support/fuzz_support.h"

namespace {

namespace ch = halvo::curl_http_client;

constexpr std::string_view kFallbackName = "fallback.dat";

bool HasUpper(std::string_view text) {
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// A name the rules call safe can only address a file directly inside the download folder.
void CheckSafeName(std::string_view name) {
  if (!ch::IsSafeBareName(name)) return;
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    throw std::logic_error("unsafe name passed as safe: " + std::string(name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = halvo::fuzz::AsText(data, size);
  const auto lineEnd = text.find('\n');
  const std::string url = text.substr(0, lineEnd);
  const std::string_view headerText =
      lineEnd == std::string::npos ? std::string_view() : std::string_view(text).substr(lineEnd + 1);

  const auto headers = ch::ParseHeaders(headerText);
  for (const auto& [name, value] : headers) {
    if (HasUpper(name)) throw std::logic_error("header name not lower-cased: " + name);
  }
  const auto stored = ch::FinalFileName("", headers, url, std::string(kFallbackName));
  if (stored != kFallbackName && !ch::IsSafeBareName(stored)) {
    throw std::logic_error("unsafe stored file name: " + stored);
  }
  // The value rules on their own, over the whole input: names no header block would hand over.
  const auto named = ch::ContentDispositionFileName(text);
  CheckSafeName(named);
  CheckSafeName(text);
  return 0;
}
