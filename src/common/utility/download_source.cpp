/*
 * Gives each DownloadSource value its fixed name through a constant lookup table.
 */
#include "common/utility/download_source.h"

namespace halvo::download_source {
namespace {

struct SourceName {
  DownloadSource source;
  std::string_view name;
};

constexpr SourceName kNames[] = {
    {DownloadSource::DirectDownload, "DirectDownload"},
    {DownloadSource::CacheNode, "CacheNode"},
};
constexpr std::string_view kUnknownName = "unknown";

}  // namespace

// Scans the table in order; any value not listed, such as an out-of-range byte cast to the enum,
// gets kUnknownName.
std::string_view Name(DownloadSource source) {
  for (const auto& row : kNames) {
    if (row.source == source) return row.name;
  }
  return kUnknownName;
}

}  // namespace halvo::download_source
