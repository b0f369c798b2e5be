// gzip streams through zlib: the writer uses a header without file name or
// comment; the reader accepts concatenated members.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavro {

// Text compressed on its own into raw deflate that ends on a byte boundary
// without ending the stream, so that pieces made at different times can
// follow each other inside one gzip stream (GzipFileWriter::piece). The
// stream stays one ordinary gzip member.
struct DeflatePiece {
    std::string bytes;  // the compressed form
    uint32_t crc = 0;   // CRC-32 of the text
    size_t size = 0;    // length of the text
};
// At the default level; decompression needs nothing written before it.
DeflatePiece deflatePiece(std::string_view text);
// The same, compressed as the continuation of `before` (its last 32 KiB):
// back-references may reach into it, so the piece is only valid right after
// exactly that text in the stream. Texts that resemble what precedes them
// (members of one map) compress to a fraction of what they do alone.
DeflatePiece deflatePiece(std::string_view text, std::string_view before);

// Compresses into an open file, chunk by chunk, as one gzip member (header
// without file name, comment or time). `level` is zlib's, for what write()
// is given; pieces come as they were compressed.
class GzipFileWriter {
public:
    explicit GzipFileWriter(std::FILE* f, int level = -1);
    ~GzipFileWriter();
    GzipFileWriter(const GzipFileWriter&) = delete;
    GzipFileWriter& operator=(const GzipFileWriter&) = delete;

    Status write(std::string_view data);
    // Appends a piece compressed earlier: what it decompresses to follows
    // what was written before.
    Status piece(const DeflatePiece& p);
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

}  // namespace tavro
