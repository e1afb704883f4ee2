#pragma once
// The "CacheNode" downloader: fetches installers through the cache nodes that the agent
// configured, lowest priority value first, over the cache-node client library.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/downloaders/http_client.h"

struct CacheNode {
  std::int32_t nodeId = 0;
  std::string dnsHostName;
  std::vector<std::string> ipAddresses;
  std::int32_t priority = 0;
  std::string publicKey;
  std::int32_t maxUploadBandwidth = 0;  // bytes per second, 0: the node sets no limit

  bool operator==(const CacheNode&) const = default;
};

namespace halvo {

namespace cachenode_http_client {

inline constexpr std::string_view kBadCacheNodeList = "CACHENODE_BAD_CACHENODE_LIST";
inline constexpr std::uint16_t kListenerPort = 8443;
inline constexpr std::string_view kPinPrefix = "sha256//";
inline constexpr std::string_view kGeneratedNameExtension = ".dat";
inline constexpr std::string_view kHostSeparator = ", ";
// The document counts bandwidth in KiB/s; values above this would not fit the byte count
// and are held at it.
inline constexpr std::int64_t kMaxUploadBandwidthKiB = INT32_MAX / 1024;

// The nodes of a cache-node list, sorted by priority; none when the list must be rejected
// as a whole (distress signal raised). An empty list is a value.
std::optional<std::vector<CacheNode>> ParseCacheNodeConfig(const std::string& text);
// One element of "cacheServers"; throws nlohmann::json exceptions for a bad element.
CacheNode ParseCacheNode(const nlohmann::json& element);

}  // namespace cachenode_http_client

class CacheNodeHttpClient : public IHttpClient {
 public:
  explicit CacheNodeHttpClient(const std::string& cacheNodeList);
  ~CacheNodeHttpClient() override = default;

  FileDownloadResult Download(const std::string& url, const std::filesystem::path& destinationFolder,
                              const std::string& expectedSha256, const std::string& fileName,
                              const std::string& cookie, int cacheNodeFlags) override;
  bool IsCacheNodeClient() const override { return true; }
  std::vector<CacheNode> GetCacheNodes() const { return nodes_; }

 private:
  std::vector<CacheNode> nodes_;
};

}  // namespace halvo
