#pragma once
#include <cstddef>

namespace halvo::heap_tuning {

// Policy texts run to tens of MB. By default glibc maps every block above 32 MB afresh and
// unmaps it when freed, so each copy of a large policy pays all its page faults again and the
// import time grows faster than the policy. A run is one short-lived job, so keeping such
// blocks in the heap until exit costs nothing that matters.
inline constexpr std::size_t kMmapThresholdBytes = 128u * 1024 * 1024;
inline constexpr std::size_t kTrimThresholdBytes = 256u * 1024 * 1024;

// Called once at the very start of the program; returns false when the allocator refused.
bool KeepLargeBuffersInHeap();

}  // namespace halvo::heap_tuning
