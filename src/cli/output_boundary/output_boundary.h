#pragma once
// The report of one command: rendered once, at construction, and kept as text.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cli/command_line.h"

namespace halvo {

class IOutputBoundary {
 public:
  virtual ~IOutputBoundary() = default;
  virtual std::string ToJson() const = 0;
  virtual CommandType GetCommandType() const = 0;
};

class OutputBoundary : public IOutputBoundary {
 public:
  // Renders the document; invalid UTF-8 anywhere in it raises nlohmann::json::type_error
  // and no boundary exists.
  OutputBoundary(CommandType commandType, std::int64_t monTime, const nlohmann::json& document);

  std::string ToJson() const override { return json_; }
  CommandType GetCommandType() const override { return commandType_; }
  std::int64_t MonTime() const { return monTime_; }

 private:
  std::int64_t monTime_;
  CommandType commandType_;
  std::string json_;
};

}  // namespace halvo
