// One-shot backup and restore of devices, templates and users.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/db.hpp"
#include "store/records.hpp"

namespace tavro {

// Writes a gzip-compressed schema encoding of a Backup record.
Status createBackup(const std::string& path, DB& db, std::string_view version);
Result<Backup> readBackup(const std::string& path);
// Loads a backup into a (fresh) database.
Status restoreBackup(const std::string& path, DB& db);

}  // namespace tavro
