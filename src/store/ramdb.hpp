// The in-memory database persisted as one gzip-compressed JSON file.
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/service.hpp"
#include "store/db.hpp"

namespace tavro {

class RamDB;

// Opens (or starts empty when the file does not exist) the database at
// `path`. A file that exists but cannot be read, is not gzip data or does not
// decode is an error: the caller refuses to start rather than overwrite it.
// With a non-empty `initialAdminPassword` and no users, the user "admin" is
// created with all permissions.
Result<std::shared_ptr<RamDB>> newRAMDB(std::string path, std::string initialAdminPassword);

}  // namespace tavro
