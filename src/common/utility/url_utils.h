#pragma once
// File names for installers fetched from a URL.
#include <string>
#include <string_view>

namespace halvo::url_utils {

// The last element of the URL's path (query and fragment never count), by the
// Windows path rules: "." when the path ends with a separator, the separator
// itself when the path is only a root, empty when there is no path. Percent
// escapes stay as they are.
std::string UrlPathFileName(std::string_view url);

// The name to store the URL's download under (no folder): the last path element
// when it is a usable file name, otherwise a random name whose extension fits
// what the URL is known to deliver. Never fails; every fallback logs a warning.
std::string FileNameFromUrl(std::string_view url);

}  // namespace halvo::url_utils
