// The database file: the whole content as one gzip-compressed JSON object,
// keys sorted, records in their JSON form.
#pragma once

#include <string>

#include "common/error.hpp"
#include "store/content.hpp"

namespace tavro::store {

// Writes `content` to `path` through "<path>.tmp", synced, then renamed over
// the old file, which stays as "<path>.0". The path names a complete file at
// every moment.
Status writeDatabaseFile(const std::string& path, const Content& content);

// Reads the file into `content` (left empty when the file does not exist),
// moving folder data of the older layout into the folder containers. A file
// that cannot be read, is not gzip data or does not decode is an error
// naming the file.
Status readDatabaseFile(const std::string& path, Content& content);

}  // namespace tavro::store
