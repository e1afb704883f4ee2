#pragma once
// Allocation failures on demand, for the paths that must hold when memory runs out: the test
// program's own operator new throws std::bad_alloc for every request of at least a given size,
// on any thread, while a FailingLargeAllocations lives.
#include <cstddef>

namespace halvo::test {

class FailingLargeAllocations {
 public:
  explicit FailingLargeAllocations(std::size_t fromBytes);
  ~FailingLargeAllocations();
  FailingLargeAllocations(const FailingLargeAllocations&) = delete;
  FailingLargeAllocations& operator=(const FailingLargeAllocations&) = delete;

  // False where the test program cannot have an operator new of its own (AddressSanitizer brings
  // its own): nothing fails then.
  static bool Available();
};

}  // namespace halvo::test
