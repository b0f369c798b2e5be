// The GUI's files from the zip archive appended to the server's executable,
// as a read-only file system. The archive's own offsets count from its first
// byte, so it is found from the end of the file: the end-of-central-directory
// record within the last 66,560 bytes gives the central directory's size and
// offset, and those the archive's length.
//
// Directories exist only as the prefixes of file names; entries that are
// directories themselves are not entered. Files are decompressed whole on
// every read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/assets.hpp"
#include "common/error.hpp"

namespace tavro::ziptree {

// The archive at the end of the file at `path`.
Result<std::shared_ptr<FileSystem>> open(const std::string& path);

// The program's own path as it was started (its first command-line
// argument), resolved against the working directory; set once by main.
void setProgramPath(std::string path);

// The program's archive, opened at the first call and kept for the life of
// the process; when it cannot be opened, a file system whose every operation
// fails with "ziptree: " and the cause, which `openError` then returns.
std::shared_ptr<FileSystem> Fs();
std::optional<Error> openError();

}  // namespace tavro::ziptree
