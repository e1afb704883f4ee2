#pragma once
// Where the KeltoWPM tool, its output files, its log folder and its database lie.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {
class HalvoPaths;
}

namespace halvo::keltowpm {

// Each path is built on first use and then kept, so later calls return the same text.
class Paths {
 public:
  explicit Paths(std::shared_ptr<HalvoPaths> paths);

  const std::wstring& GetExecutablePath();
  const std::wstring& GetOutputDirectory();
  const std::wstring& GetLogDirectory();
  const std::wstring& GetApplyOutputPath();
  const std::wstring& GetScanOutputPath();
  const std::wstring& GetDatabasePath();

 private:
  const std::wstring& Cached(std::optional<std::wstring>& slot, const std::wstring& base, std::wstring_view relative);

  std::shared_ptr<HalvoPaths> paths_;
  std::optional<std::wstring> executable_, outputDirectory_, logDirectory_, applyOutput_, scanOutput_, database_;
};

}  // namespace halvo::keltowpm
