// The database file: the whole content as one gzip-compressed JSON object,
// keys sorted, records in their JSON form.
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "store/content.hpp"

namespace tavro::store {

// The compressed form of the members of the large maps that seldom change
// (devices, folders, configurations) as the last write made them, reused by
// the next write for every member whose records have not changed since (a
// record is shared and never changed in place: the same address is the same
// text), so that a write costs what changed rather than the whole store.
// Each member is compressed behind the one before it, so a change costs the
// member and the one after it. Statuses and versions, renewed at nearly
// every poll, are compressed anew by each write. Used by one write at a time.
class WriteCache {
public:
    WriteCache();
    ~WriteCache();
    WriteCache(const WriteCache&) = delete;
    WriteCache& operator=(const WriteCache&) = delete;
    // Compressed bytes held.
    size_t bytes() const;

    struct Impl;

private:
    friend Status writeDatabaseFile(const std::string&, const Content&, WriteCache&);
    std::unique_ptr<Impl> d_;
};

// Writes `content` to `path` through "<path>.tmp", synced, then renamed over
// the old file, which stays as "<path>.0". The path names a complete file at
// every moment. The file is one gzip member of the JSON text, whatever came
// from `cache`.
Status writeDatabaseFile(const std::string& path, const Content& content, WriteCache& cache);

// Reads the file into `content` (left empty when the file does not exist),
// moving folder data of the older layout into the folder containers. A file
// that cannot be read, is not gzip data or does not decode is an error
// naming the file.
Status readDatabaseFile(const std::string& path, Content& content);

}  // namespace tavro::store
