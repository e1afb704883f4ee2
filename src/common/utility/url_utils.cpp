/*
 * Chooses the local file name for a download URL. UrlPathFileName pulls out the path with the RFC
 * 3986 pattern and takes its last element. FileNameFromUrl then replaces that name for known sites
 * and URL patterns whose path does not name the real file, and for empty or invalid names. In
 * those cases it returns a random name from ziputils::UniquePath with an extension that fits the
 * download.
 */
#include "common/utility/url_utils.h"

#include <boost/regex.hpp>

#include "common/logger/logger.h"
#include "common/utility/fileutils.h"
#include "common/utility/string_utils.h"
#include "common/utility/ziputils.h"

namespace halvo::url_utils {
namespace {

// Download sites whose links name no file (rules on the host plus what follows it).
constexpr std::string_view kCalibreDownloadHost = "calibre-ebook.com";
constexpr std::string_view kMicrosoftCmsDownloadHost = "query.prod.cms.rt.microsoft.com";
constexpr std::string_view kVsCodeDownloadHost = "code.visualstudio.com";

// RFC 3986 appendix B; group 5 is the path.
const boost::regex& UrlPattern() {
  // Compiled once, on first use, and shared by every later call.
  static const boost::regex pattern(R"(^(([^:\/?#]+):)?(//([^\/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?)",
                                    boost::regex::extended);
  return pattern;
}
constexpr std::size_t kPathGroup = 5;

constexpr std::string_view kSeparators = "/\\";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Host and path must appear next to each other: "calibre-ebook.com/dist" matches, but the host
// followed by some other path that contains "/dist" further on does not.
bool ContainsHostThen(std::string_view url, std::string_view host, std::string_view path) {
  return Contains(url, std::string(host) + std::string(path));
}

}  // namespace

std::string UrlPathFileName(std::string_view url) {
  boost::match_results<std::string_view::const_iterator> match;
  try {
    if (!boost::regex_match(url.begin(), url.end(), match, UrlPattern()) || match.size() <= kPathGroup) return {};
  } catch (const std::exception&) {
    // The matcher gives up on pathological input; such a URL has no usable name.
    return {};
  }
  const auto& group = match[kPathGroup];
  if (!group.matched || group.length() == 0) return {};
  // Turns the sub-match iterators back into offsets, so the path is a view into url and not a
  // copy.
  const auto path = url.substr(static_cast<std::size_t>(group.first - url.begin()), static_cast<std::size_t>(group.length()));
  const auto last = path.find_last_of(kSeparators);
  if (last == std::string_view::npos) return std::string(path);
  if (last + 1 < path.size()) return std::string(path.substr(last + 1));
  if (path.find_first_not_of(kSeparators) == std::string_view::npos) return std::string(1, path.back());
  return ".";
}

std::string FileNameFromUrl(std::string_view url) {
  const auto name = UrlPathFileName(url);
  const auto shown = [url] { return string_utils::MaskUrl(url); };
  // Checked before the site rules, so a .php link on a listed host still gets .exe.
  if (name.ends_with(".html") || name.ends_with(".php")) {
    HALVO_LOG_WARN("The URL {} belongs to adobe or iobit (file {}) which use redirection. Using .exe", shown(), name);
    return ziputils::UniquePath(".exe");
  }
  if (ContainsHostThen(url, kCalibreDownloadHost, "/dist") ||
      ContainsHostThen(url, kMicrosoftCmsDownloadHost, "/cms/api/am/binary")) {
    HALVO_LOG_WARN("The URL {} belongs to calibre or microsoft CMS (file {}) which do not contain the file. Using .msi",
                   shown(), name);
    return ziputils::UniquePath(".msi");
  }
  if (Contains(url, "latest-dmg") || Contains(url, "firefox-latest&os=osx")) {
    HALVO_LOG_WARN("The URL {} belongs to goto or firefox for macOS (file {}) which do not contain the file. Using .dmg",
                   shown(), name);
    return ziputils::UniquePath(".dmg");
  }
  if (Contains(url, kVsCodeDownloadHost) && Contains(url, "darwin-universal")) {
    HALVO_LOG_WARN("The URL {} belongs to visual studio for macOS (file {}) which do not contain the file. Using .zip",
                   shown(), name);
    return ziputils::UniquePath(".zip");
  }
  // Reached only when no site rule applied, for example for a URL whose path ends at the host.
  if (name.empty()) {
    HALVO_LOG_WARN("The URL {} does not contain an actual filename. Using .exe", shown());
    return ziputils::UniquePath(".exe");
  }
  if (!fileutils::IsValidFileName(name)) {
    HALVO_LOG_WARN("The URL {} contains an invalid filename {}. Using .exe", shown(), name);
    return ziputils::UniquePath(".exe");
  }
  return name;
}

}  // namespace halvo::url_utils
