// The file system the GUI files are served from: a directory on disk or the
// archive appended to the executable. Names are slash-separated, relative to
// the root, already cleaned ("" is the root, never ".." or a leading "/").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

namespace tavro {

// Missing files wrap errNotFound; files that may not be read wrap errPermission.
inline const Error errPermission = Error::sentinel("permission denied");

struct FileInfo {
    bool isDir = false;
    int64_t size = 0;
    Time modTime;
};

struct DirEntry {
    std::string name;
    bool isDir = false;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual Result<FileInfo> Stat(std::string_view name) = 0;
    virtual Result<std::string> ReadFile(std::string_view name) = 0;
    // Entries sorted by name.
    virtual Result<std::vector<DirEntry>> ReadDir(std::string_view name) = 0;
};

// Files below `root` on disk. Nothing outside the root is ever opened, also
// not through symbolic links.
std::shared_ptr<FileSystem> newDirFS(std::string root);

}  // namespace tavro
