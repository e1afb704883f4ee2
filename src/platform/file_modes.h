#pragma once
// Folders and files the program creates get fixed modes, whatever umask it was started with:
// a data folder that inherited umask 000 would otherwise be world-writable, and anyone could
// plant links in it.
#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace halvo::platform {

// Owner may write; everyone else may read and enter.
inline constexpr mode_t kFolderMode = 0755;
inline constexpr mode_t kFileMode = 0644;
// Files that hold secrets (the databases keep the proxy password): the owner alone.
inline constexpr mode_t kPrivateFileMode = 0600;
// The creation mask the program runs under, so that files made by libraries (log files,
// databases, extracted archives) come out as kFileMode and kFolderMode too.
inline constexpr mode_t kCreationMask = 022;

// Sets the process's creation mask to kCreationMask; children inherit it.
void FixCreationMask();

// Creates the folder and every missing parent with kFolderMode. True when the folder exists
// afterwards; folders that already existed keep their modes.
bool CreateFolders(const std::filesystem::path& folder, std::error_code& error);
// Creates this one folder (not its parents) with kFolderMode; true when it was created.
bool CreateFolder(const std::filesystem::path& folder, std::error_code& error);

// open(2) with O_CREAT: a file this call creates gets exactly `mode`. Returns the descriptor or -1
// with errno set. O_CLOEXEC is always added.
int OpenCreating(const std::filesystem::path& path, int flags, mode_t mode = kFileMode);

}  // namespace halvo::platform
