#pragma once
// Where a command's report goes once the command is done.
#include <memory>

#include "cli/output_boundary/output_boundary.h"

namespace halvo {

class IOutputStorage {
 public:
  virtual ~IOutputStorage() = default;
  virtual void Save(const std::shared_ptr<IOutputBoundary>& report) = 0;
};

}  // namespace halvo
