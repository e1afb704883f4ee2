/*
 * Turns the agent's JSON cache-node list into CacheNode records and downloads files through those
 * nodes. The constructor parses the list with ParseCacheNodeConfig, which reads each element of
 * config.cacheServers through ParseCacheNode and sorts the nodes by ascending priority. It then
 * registers them with the cache-node library, the first through SetListener and the rest through
 * AddListener. Download passes one request to DownloadFromListeners and maps its response into a
 * FileDownloadResult. A rejected list raises a distress signal and leaves the client with no
 * nodes.
 */
#include "common/downloaders/cachenode_http_client.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/downloaders/cachenode/download_session.h"
#include "common/downloaders/curl_http_client.h"
#include "common/logger/logger.h"
#include "common/monitoring/distress_monitor.h"
#include "common/utility/string_utils.h"
#include "common/utility/ziputils.h"

namespace halvo {
namespace cachenode_http_client {
namespace {

using Json = nlohmann::json;

// Sends a rejected-list report to the distress monitor. If the report itself throws, the exception
// is logged and swallowed so the parser can still return its result.
void CaptureBadList(const std::string& message) {
  try {
    DistressMonitor::Instance().Capture(kDistressError, kBadCacheNodeList, message);
  } catch (...) {
    HALVO_LOG_FATAL("Failed to capture distress message!");
  }
}

// A fractional number beyond the int32 range reads as this value, as the x86-64 conversion gives.
constexpr std::int32_t kOutOfRangeInt32 = std::numeric_limits<std::int32_t>::min();
// The range is half-open: -2^31 fits in int32, while 2^31 is one past INT32_MAX, so ToInt32 tests
// with >= and <.
constexpr double kInt32LowerBound = -2147483648.0;  // -2^31
constexpr double kInt32UpperBound = 2147483648.0;   // 2^31

// Narrows a JSON boolean or number to int32. Booleans give 1 or 0. Floats are truncated toward
// zero and range-checked: 3.9 gives 3, -2.5 gives -2 and 1e10 gives INT32_MIN. Integers are cast,
// which in C++20 keeps the low 32 bits, so 4294967297 gives 1.
std::int32_t ToInt32(const Json& number) {
  if (number.is_boolean()) return number.get<bool>() ? 1 : 0;
  if (number.is_number_float()) {
    const double value = std::trunc(number.get<double>());
    // Converting a double outside the range is undefined.
    if (!(value >= kInt32LowerBound && value < kInt32UpperBound)) return kOutOfRangeInt32;
    return static_cast<std::int32_t>(value);
  }
  if (number.is_number_unsigned()) return static_cast<std::int32_t>(number.get<std::uint64_t>());
  return static_cast<std::int32_t>(number.get<std::int64_t>());
}

// Reads maxUploadBandwidth in KiB/s and returns bytes per second. A missing key or a non-integer
// value, floats included, gives 0. Unsigned values are capped at INT32_MAX before the signed read
// so they cannot turn negative. For example, 100 gives 102400, -5 gives 0, and 3000000 is held at
// 2097151, giving 2147482624.
std::int32_t BandwidthBytes(const Json& element) {
  const auto found = element.find("maxUploadBandwidth");
  if (found == element.end() || !found->is_number_integer()) return 0;
  std::int64_t kib = found->is_number_unsigned()
                         ? static_cast<std::int64_t>(std::min<std::uint64_t>(found->get<std::uint64_t>(), INT32_MAX))
                         : found->get<std::int64_t>();
  // A negative cap means nothing; a cap beyond the byte count's range is held at its top.
  kib = std::clamp<std::int64_t>(kib, 0, kMaxUploadBandwidthKiB);
  // This cannot overflow, because the clamped value times 1024 is at most 2147482624.
  return static_cast<std::int32_t>(kib * 1024);
}

}  // namespace

// dnsHostName and nodeId are required. at() throws for a missing key and get throws for a wrong
// type, and ParseCacheNodeConfig turns either into rejecting the whole list.
CacheNode ParseCacheNode(const Json& element) {
  CacheNode node;
  node.dnsHostName = element.at("dnsHostName").get<std::string>();
  const Json& id = element.at("nodeId");
  // nodeId accepts the same kinds of value as ToInt32; any other type gets a type_error worded
  // like nlohmann's own.
  if (!id.is_number() && !id.is_boolean()) {
    throw Json::type_error::create(302, fmt::format("type must be number, but is {}", id.type_name()), &id);
  }
  node.nodeId = ToInt32(id);
  // ipAddresses is optional, but when present it must be an array of strings or get throws.
  if (const auto found = element.find("ipAddresses"); found != element.end()) {
    node.ipAddresses = found->get<std::vector<std::string>>();
  }
  // A priority that is not a number is ignored and stays 0, so such a node sorts as priority 0.
  if (const auto found = element.find("priority"); found != element.end() && found->is_number()) {
    node.priority = ToInt32(*found);
  }
  // A null key counts as missing: the node is kept, and the constructor gives it an empty pin.
  if (const auto found = element.find("publicKey"); found != element.end() && !found->is_null()) {
    node.publicKey = found->get<std::string>();
  } else {
    HALVO_LOG_WARN("CacheNode[{}] {} has no public key", node.nodeId, node.dnsHostName);
  }
  node.maxUploadBandwidth = BandwidthBytes(element);
  HALVO_LOG_INFO("Configured CacheNode[{}] {}", node.nodeId, node.dnsHostName);
  return node;
}

// There are three outcomes. Unparsable JSON or any bad element gives nullopt after a distress
// capture. A document without a config.cacheServers array gives an empty vector. Otherwise the
// result is the sorted nodes.
std::optional<std::vector<CacheNode>> ParseCacheNodeConfig(const std::string& text) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& e) {
    CaptureBadList(fmt::format("The config given from server is not a valid json. Config: {} Error: {}", text, e.what()));
    return std::nullopt;
  }
  const bool hasConfig = document.is_object() && document.contains("config") && document["config"].is_object();
  if (!hasConfig) {
    CaptureBadList(fmt::format("The response given from server does not contain a caching config. Config: {}", text));
  }
  // Any other top level (array, text, number) has no config either.
  const Json config = hasConfig ? document["config"] : Json();
  if (!config.is_object() || !config.contains("cacheServers") || !config["cacheServers"].is_array()) {
    HALVO_LOG_INFO("No cache servers has been configured");
    return std::vector<CacheNode>{};
  }
  std::vector<CacheNode> nodes;
  try {
    // One bad element rejects the whole list; it is not skipped.
    for (const auto& element : config["cacheServers"]) {
      if (!element.is_object()) {
        throw Json::type_error::create(302, fmt::format("type must be object, but is {}", element.type_name()),
                                       &element);
      }
      nodes.push_back(ParseCacheNode(element));
    }
  } catch (const Json::exception& e) {
    CaptureBadList(fmt::format("The config given has a bad cache node. Config: {} Error: {}", text, e.what()));
    return std::nullopt;
  }
  // std::sort is not stable, so nodes with equal priority can end up in any order relative to each
  // other.
  std::sort(nodes.begin(), nodes.end(), [](const CacheNode& a, const CacheNode& b) { return a.priority < b.priority; });
  return nodes;
}


}  // namespace cachenode_http_client

CacheNodeHttpClient::CacheNodeHttpClient(const std::string& cacheNodeList) {
  using namespace cachenode_http_client;
  HALVO_LOG_INFO("Setting up cachenode list {}", cacheNodeList);
  // When parsing returns nullopt, nodes_ stays empty and the loop below registers nothing.
  if (auto nodes = ParseCacheNodeConfig(cacheNodeList)) {
    HALVO_LOG_INFO("Found {} cachenodes", nodes->size());
    nodes_ = std::move(*nodes);
  } else {
    HALVO_LOG_INFO("No caching is configured");
  }
  // The first node goes through SetListener and every later one through AddListener, in ascending
  // priority order.
  bool first = true;
  for (const auto& node : nodes_) {
    // The pin is kPinPrefix followed by the key; a node without a key passes an empty string.
    const std::string pin = node.publicKey.empty() ? std::string() : std::string(kPinPrefix) + node.publicKey;
    const auto bandwidth = static_cast<std::int64_t>(node.maxUploadBandwidth);
    if (first) {
      cachenode::SetListener(node.dnsHostName, kListenerPort, pin, bandwidth);
      first = false;
    } else {
      cachenode::AddListener(node.dnsHostName, kListenerPort, pin, bandwidth);
    }
  }
}

FileDownloadResult CacheNodeHttpClient::Download(const std::string& url, const std::filesystem::path& destinationFolder,
                                                 const std::string& expectedSha256, const std::string& fileName,
                                                 const std::string& cookie, int cacheNodeFlags) {
  using namespace cachenode_http_client;
  std::string hosts;
  // Each host is followed by the separator, so the logged list ends with ", ".
  for (const auto& node : nodes_) hosts += node.dnsHostName + std::string(kHostSeparator);
  HALVO_LOG_INFO("Downloading {} from cachenodes {}", string_utils::MaskUrl(url), hosts);

  // With no caller-given name, ziputils::UniquePath generates a name with kGeneratedNameExtension,
  // and that name is what file_name reports.
  const std::string localName = fileName.empty() ? ziputils::UniquePath(kGeneratedNameExtension) : fileName;
  // Paths are UTF-8 throughout on this platform.
  const std::filesystem::path localPath = destinationFolder / std::filesystem::path(localName);

  // Three flag bits become separate booleans for the library; any other bits of cacheNodeFlags are
  // ignored.
  const auto response = cachenode::DownloadFromListeners(
      url, expectedSha256, localPath.string(), (cacheNodeFlags & cache_node_flags::kForceUpdate) != 0,
      (cacheNodeFlags & cache_node_flags::kForceUpdateIfSha) != 0,
      (cacheNodeFlags & cache_node_flags::kUpdateIfFiletimeChange) != 0, cookie);
  HALVO_LOG_INFO("Response from CacheNode is: http_result: {} response_code: {} sha_validation: {} response_message: {}",
                 response.success, response.code, response.shaValidation, response.message);

  FileDownloadResult result;
  // Like the direct client, a whole file whose digest differs is a transfer that succeeded
  // with its hash not verified; the caller rejects and removes it.
  result.success = response.success || response.shaValidation == cachenode::kShaDiffered;
  result.http_code = response.code;
  result.file_name = localName;
  // Only kShaMatched sets the match flag. result.sha256 is not filled on this path.
  result.sha256_matches = response.shaValidation == cachenode::kShaMatched;
  return result;
}

}  // namespace halvo
