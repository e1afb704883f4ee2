#pragma once
// Operating-system patches as an OS patch source reports them, their report lines and
// the outcome of installing one.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/data/operation_result.h"
#include "common/data/patch_error.h"

namespace halvo {

struct OSPatch {
  std::string id;  // the key of every lookup: overrides, apply-now list, QA files
  std::int32_t spareNumber = 0;  // carried along; nothing here reads it
  std::int32_t severity = 0;     // OsPatchType: 1 security, 2 optional
  std::string name;
  std::string title;
  std::string spareText;  // carried along; nothing here reads it
  std::string version;
  std::string impact;
  std::string type;
  std::vector<std::string> cveNumbers;
  std::string reboot;
  std::string releaseDate;

  bool operator==(const OSPatch&) const = default;
};

// Patch id to every patch the source finds missing.
using OSScanResult = OperationResult<std::unordered_map<std::string, OSPatch>>;

struct OSPatchReportEntry {
  std::int32_t status = 0;  // ApprovalStatus
  OSPatch patch;
  PatchError error;
  std::string installDate;

  OSPatchReportEntry() = default;
  OSPatchReportEntry(std::int32_t status, OSPatch patch, std::string installDate, PatchError error);
};

// An OS report: code, message and its lines in the order they were added.
using OSPatchReport = OperationResult<std::vector<OSPatchReportEntry>>;

// The outcome of installing one OS patch.
struct OSPatchResult {
  std::int32_t code = 0;  // 0 when installed
  std::string message;
  std::int32_t state = 0;  // ApprovalStatus: 4 installed, 5 failed
  OSPatch patch;
  std::string installDate;  // seconds since 1970 when the result was made

  OSPatchResult() = default;
  // State failed for a non-zero code, else installed; install date now.
  OSPatchResult(OSPatch patch, const PatchError& error);

  std::int32_t GetState() const { return state; }
  const OSPatch& GetPatch() const { return patch; }
  const std::string& GetInstallDate() const { return installDate; }
};

// Patch id to the outcome of each patch the source tried.
using OSApplyResult = OperationResult<std::unordered_map<std::string, OSPatchResult>>;

struct OSPatchApplyReports {
  OSPatchReport applyReport;
  OSPatchReport scanReport;
};

// The names under which the report writer knows these records.
using OsPatch = OSPatch;
using OsPatchReportEntry = OSPatchReportEntry;
using OsPatchReportResult = OSPatchReport;
using OsApplyReportResult = OSPatchApplyReports;

}  // namespace halvo
