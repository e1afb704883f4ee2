#pragma once
// Shared by the fuzz targets: a quiet logger and a private scratch folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace halvo::fuzz {

// Starts the logger on a log file in the scratch folder, keeping fatal records only:
// an uninitialised logger would write every record to the console and slow the run.
void QuietLogger();

// A folder of this process's own, made on first use and removed at exit.
const std::filesystem::path& ScratchFolder();

inline std::string AsText(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace halvo::fuzz
