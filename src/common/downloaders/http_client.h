#pragma once
// The installer-download interface. Two clients stand behind it: the libcurl client that
// fetches a URL straight from its server ("DirectDownload") and the cache-node client that
// fetches it through the configured cache nodes ("CacheNode"). The composition root and the
// use cases only make them and hand them on; the engines call Download.
#include <filesystem>
#include <map>
#include <string>

#include "common/utility/download_source.h"

namespace halvo {

// What one Download call did. The engines' pre-download outcome is the counter record
// DownloadResult (operation_result.h); this is the record of a single file transfer.
struct FileDownloadResult {
  bool success = false;                        // the file now stands under its final name
  long http_code = 0;                          // code of the last response; 0 when none was read
  std::map<std::string, std::string> headers;  // left empty by both clients
  std::string file_name;                       // bare final name within the destination folder
  std::string sha256;                          // digest of the saved file, when one was expected
  bool sha256_matches = false;                 // the digest equals the expected one

  bool operator==(const FileDownloadResult&) const = default;
};

// Request flags that only the cache-node client reads.
namespace cache_node_flags {
inline constexpr int kForceUpdate = 1 << 0;
inline constexpr int kForceUpdateIfSha = 1 << 1;
inline constexpr int kUpdateIfFiletimeChange = 1 << 2;
}  // namespace cache_node_flags

class IHttpClient {
 public:
  virtual ~IHttpClient() = default;

  // Fetches url into destinationFolder. expectedSha256 empty: no digest check; fileName
  // empty: the client chooses the name; cookie empty: none is sent. Never throws.
  virtual FileDownloadResult Download(const std::string& url, const std::filesystem::path& destinationFolder,
                                      const std::string& expectedSha256, const std::string& fileName,
                                      const std::string& cookie, int cacheNodeFlags) = 0;

  // true for the cache-node client, false for the direct client.
  virtual bool IsCacheNodeClient() const = 0;

  // The download source this client stands for, as download logs and failure records name it.
  DownloadSource GetDownloadSource() const {
    return IsCacheNodeClient() ? DownloadSource::CacheNode : DownloadSource::DirectDownload;
  }
};

}  // namespace halvo
