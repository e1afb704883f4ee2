#include "support/failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

std::atomic<std::size_t> failingAllocationsFrom{std::numeric_limits<std::size_t>::max()};

}  // namespace

namespace halvo::test {

FailingLargeAllocations::FailingLargeAllocations(std::size_t fromBytes) { failingAllocationsFrom.store(fromBytes); }

FailingLargeAllocations::~FailingLargeAllocations() {
  failingAllocationsFrom.store(std::numeric_limits<std::size_t>::max());
}

bool FailingLargeAllocations::Available() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

}  // namespace halvo::test

#if !defined(__SANITIZE_ADDRESS__)
// The library's own operator new, but for the requests a FailingLargeAllocations refuses. The
// library's operator delete frees with free(), which matches.
void* operator new(std::size_t size) {
  if (size >= failingAllocationsFrom.load(std::memory_order_relaxed)) throw std::bad_alloc();
  for (;;) {
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    const auto handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }
#endif
