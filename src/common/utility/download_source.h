#pragma once
// The two ways an installer is fetched, with the names that download logs and
// download-failure reports carry.
#include <cstdint>
#include <string_view>

namespace halvo {

enum class DownloadSource : std::uint8_t {
  DirectDownload = 0,  // the vendor URL through the libcurl client
  CacheNode = 1,       // through the cache-node client
};

namespace download_source {
// "DirectDownload", "CacheNode", or "unknown" for any other value; the view
// stays valid for the whole run.
std::string_view Name(DownloadSource source);
}  // namespace download_source

}  // namespace halvo
