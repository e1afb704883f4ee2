/*
 * Raises glibc's mmap and trim thresholds so that large blocks stay in the heap.
 */
#include "common/utility/heap_tuning.h"

#include <malloc.h>

namespace halvo::heap_tuning {

bool KeepLargeBuffersInHeap() {
  const bool mmapSet = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThresholdBytes)) == 1;
  const bool trimSet = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThresholdBytes)) == 1;
  // Both settings are tried even when the first fails.
  return mmapSet && trimSet;
}

}  // namespace halvo::heap_tuning
