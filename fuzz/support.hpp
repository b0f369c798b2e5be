// What the fuzz targets share: a scratch file for readers that take a path,
// gzip compression of an input, and a check that stops the run with a message.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

namespace fuzz {

// Stops the run: libFuzzer keeps the input as a crash.
[[noreturn]] inline void failed(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", int(what.size()), what.data());
    std::abort();
}
inline void check(bool ok, std::string_view what) {
    if (!ok) failed(what);
}

// A file of this process under /dev/shm (or TMPDIR) rewritten for every
// input, one per suffix.
inline std::string scratchPath(std::string_view suffix) {
    static const std::string base = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string d = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (dir ? dir : "/tmp");
        return d + "/tavro-fuzz-" + std::to_string(getpid());
    }();
    return base + std::string(suffix);
}
inline void writeFile(const std::string& path, std::string_view data) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) failed("cannot write the scratch file");
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) failed("short write");
    std::fclose(f);
}
// Removes the scratch file when the process ends.
struct ScratchRemover {
    std::string path;
    ~ScratchRemover() { ::unlink(path.c_str()); }
};

// `data` as one gzip member.
inline std::string gzip(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) failed("deflateInit2");
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) failed("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
