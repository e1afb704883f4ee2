// The cache-node list the server hands over: the nodes read from it, sorted by priority.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "common/downloaders/cachenode_http_client.h"
#include "common/monitoring/distress_monitor.h"
#include "support/fuzz_support.h"

namespace {

namespace cn = halvo::cachenode_http_client;

// What every accepted list must give: nodes in priority order and a byte cap the listener can take.
void CheckNodes(const std::vector<CacheNode>& nodes) {
  const bool sorted = std::is_sorted(nodes.begin(), nodes.end(),
                                     [](const CacheNode& a, const CacheNode& b) { return a.priority < b.priority; });
  if (!sorted) throw std::logic_error("cache nodes not sorted by priority");
  for (const auto& node : nodes) {
    if (node.maxUploadBandwidth < 0 || node.maxUploadBandwidth > cn::kMaxUploadBandwidthKiB * 1024) {
      throw std::logic_error("upload cap out of range");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader raises a distress signal for a rejected list and never throws.
  if (const auto nodes = cn::ParseCacheNodeConfig(halvo::fuzz::AsText(data, size))) CheckNodes(*nodes);
  // Each rejected list leaves a signal holding its text; one process runs millions of them.
  halvo::DistressMonitor::Instance().ClearForTesting();
  return 0;
}
