#pragma once
// The report of one command: rendered once, at construction, and kept as text.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cli/command_line.h"
#include "common/data/os_patch.h"
#include "common/data/report_results.h"

namespace halvo {

class IOutputBoundary {
 public:
  virtual ~IOutputBoundary() = default;
  virtual std::string ToJson() const = 0;
  virtual CommandType GetCommandType() const = 0;
};

// Each constructor renders its command's document at once: invalid UTF-8 anywhere in it
// raises nlohmann::json::type_error and no boundary exists. Signals captured later do not
// reach the text.
class OutputBoundary : public IOutputBoundary {
 public:
  OutputBoundary(const DownloadResult& result, std::int64_t monTime);
  OutputBoundary(const ApplyReportResult& result, std::int64_t monTime);
  OutputBoundary(const ScanReportResult& result, std::int64_t monTime);
  OutputBoundary(const ListReportResult& result, std::int64_t monTime);
  OutputBoundary(const UpgradeReportResult& result, std::int64_t monTime);
  OutputBoundary(const OsPatchReportResult& result, std::int64_t monTime);
  OutputBoundary(const OsApplyReportResult& result, std::int64_t monTime);
  // Any other document.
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
