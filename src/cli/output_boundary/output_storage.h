#pragma once
// Where a command's report goes once the command is done.
#include <memory>

#include "cli/output_boundary/output_boundary.h"

namespace halvo {

class IOutputStorage {
 public:
  virtual ~IOutputStorage() = default;
  // False when the report could not be written (the reason is logged).
  virtual bool Save(const std::shared_ptr<IOutputBoundary>& report) = 0;
};

}  // namespace halvo
