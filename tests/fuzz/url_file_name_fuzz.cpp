// The rules that turn a download URL into the file name the installer is stored under.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/utility/url_utils.h"
#include "support/fuzz_support.h"

namespace {

// Whatever the URL, the stored name must stay one plain element of the download folder.
void CheckStoredName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw std::logic_error("unusable stored file name: " + name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto url = halvo::fuzz::AsText(data, size);
  halvo::url_utils::UrlPathFileName(url);
  CheckStoredName(halvo::url_utils::FileNameFromUrl(url));
  return 0;
}
