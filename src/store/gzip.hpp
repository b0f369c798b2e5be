// gzip streams through zlib: the writer uses the default level and a header
// without file name or comment; the reader accepts concatenated members.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavro {

// Compresses into an open file, chunk by chunk.
class GzipFileWriter {
public:
    explicit GzipFileWriter(std::FILE* f);
    ~GzipFileWriter();
    GzipFileWriter(const GzipFileWriter&) = delete;
    GzipFileWriter& operator=(const GzipFileWriter&) = delete;

    Status write(std::string_view data);
    // Finishes the stream (trailer) and flushes; the file stays open.
    Status close();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// The whole gzip stream `data` decompressed. Errors: "gzip: invalid header"
// (not gzip data), "gzip: invalid checksum", "unexpected EOF" (truncated),
// "flate: corrupt input".
Result<std::string> gunzip(std::string_view data);

// Reads a whole file: "open PATH: REASON" / "read PATH: REASON" on failure.
Result<std::string> readFile(const std::string& path);

}  // namespace tavro
