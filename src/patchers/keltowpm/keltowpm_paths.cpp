/*
 * Joins fixed relative parts onto two HalvoPaths bases: the agent install folder for the tool's
 * executable, and the program-data folder for its output files, logs and database. Each getter
 * hands its own slot to Cached, which joins once and keeps the text.
 */
#include "patchers/keltowpm/keltowpm_paths.h"

#include "cli/halvo_paths.h"

namespace halvo::keltowpm {

Paths::Paths(std::shared_ptr<HalvoPaths> paths) : paths_(std::move(paths)) {}

const std::wstring& Paths::Cached(std::optional<std::wstring>& slot, const std::wstring& base,
                                  std::wstring_view relative) {
  // The base is still fetched on every call but used only the first time. The returned reference
  // points into the slot, so it stays valid while this object lives.
  if (!slot) slot = halvo_paths::JoinPath(base, relative);
  return *slot;
}

const std::wstring& Paths::GetExecutablePath() {
  return Cached(executable_, paths_->AgentInstallPath(), L"KeltoWPM/KeltoWPM.exe");
}
const std::wstring& Paths::GetOutputDirectory() { return Cached(outputDirectory_, paths_->ProgramDataPath(), L"jsonoutput"); }
const std::wstring& Paths::GetLogDirectory() { return Cached(logDirectory_, paths_->ProgramDataPath(), L"KeltoWPM/logs"); }
const std::wstring& Paths::GetApplyOutputPath() {
  return Cached(applyOutput_, paths_->ProgramDataPath(), L"jsonoutput/KeltoWPM-apply-output-ms.json");
}
const std::wstring& Paths::GetScanOutputPath() {
  return Cached(scanOutput_, paths_->ProgramDataPath(), L"jsonoutput/KeltoWPM-output-ms.json");
}
const std::wstring& Paths::GetDatabasePath() {
  return Cached(database_, paths_->ProgramDataPath(), L"storage/keltormm_patching.db3");
}

}  // namespace halvo::keltowpm
