#include "store/gzip.hpp"

#include <zlib.h>

#include "common/oserror.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavro {

struct GzipFileWriter::Impl {
    std::FILE* f;
    z_stream z{};
    bool init = false;
    std::vector<unsigned char> buf = std::vector<unsigned char>(1 << 18);

    Status pump(int flush) {
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) return fail(Error("gzip: compression failed"));
            size_t have = buf.size() - z.avail_out;
            if (have && std::fwrite(buf.data(), 1, have, f) != have) return fail(Error("write: " + osErrorText(errno)));
            if (rc == Z_STREAM_END) break;
        } while (z.avail_out == 0 || (flush == Z_FINISH));
        return {};
    }
};

GzipFileWriter::GzipFileWriter(std::FILE* f) : d_(std::make_unique<Impl>()) {
    d_->f = f;
    // 15 window bits + 16: a gzip header (no name, no comment, no time).
    d_->init = deflateInit2(&d_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipFileWriter::~GzipFileWriter() {
    if (d_->init) deflateEnd(&d_->z);
}

Status GzipFileWriter::write(std::string_view data) {
    if (!d_->init) return fail(Error("gzip: compressor set-up failed"));
    while (!data.empty()) {
        size_t n = std::min<size_t>(data.size(), 1u << 30);
        d_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        d_->z.avail_in = static_cast<uInt>(n);
        if (auto st = d_->pump(Z_NO_FLUSH); !st) return st;
        data.remove_prefix(n);
    }
    return {};
}

Status GzipFileWriter::close() {
    if (!d_->init) return fail(Error("gzip: compressor set-up failed"));
    d_->z.next_in = nullptr;
    d_->z.avail_in = 0;
    if (auto st = d_->pump(Z_FINISH); !st) return st;
    if (std::fflush(d_->f) != 0) return fail(Error("write: " + osErrorText(errno)));
    return {};
}

Result<std::string> gunzip(std::string_view data) {
    std::string out;
    size_t pos = 0;
    bool first = true;
    while (first || pos < data.size()) {
        // Each member must start with the gzip magic and the deflate method.
        std::string_view rest = data.substr(pos);
        if (rest.size() < 10) {
            if (rest.empty() && !first) break;
            if (rest.size() >= 2 && !(static_cast<unsigned char>(rest[0]) == 0x1f && static_cast<unsigned char>(rest[1]) == 0x8b))
                return fail(Error("gzip: invalid header"));
            return fail(Error("unexpected EOF"));
        }
        if (static_cast<unsigned char>(rest[0]) != 0x1f || static_cast<unsigned char>(rest[1]) != 0x8b || rest[2] != 8)
            return fail(Error("gzip: invalid header"));
        first = false;
        z_stream z{};
        if (inflateInit2(&z, 16 + 15) != Z_OK) return fail(Error("gzip: decompressor set-up failed"));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
        z.avail_in = static_cast<uInt>(std::min<size_t>(rest.size(), 1u << 30));
        size_t fed = z.avail_in;
        int rc;
        if (out.capacity() < out.size() + rest.size() * 4) out.reserve(out.size() + rest.size() * 4);
        for (;;) {
            if (out.size() == out.capacity()) out.reserve(out.capacity() * 2 + 65536);
            size_t old = out.size();
            size_t room = std::min<size_t>(out.capacity() - old, 1u << 30);
            out.resize(old + room);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
            z.avail_out = static_cast<uInt>(room);
            rc = inflate(&z, Z_NO_FLUSH);
            out.resize(old + room - z.avail_out);
            if (rc == Z_STREAM_END) break;
            if (rc == Z_DATA_ERROR) {
                std::string msg = z.msg ? z.msg : "";
                inflateEnd(&z);
                if (msg == "incorrect data check" || msg == "incorrect length check")
                    return fail(Error("gzip: invalid checksum"));
                if (msg.find("header") != std::string::npos) return fail(Error("gzip: invalid header"));
                return fail(Error("flate: corrupt input"));
            }
            if (rc == Z_MEM_ERROR) {
                inflateEnd(&z);
                return fail(Error("gzip: out of memory"));
            }
            if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0)) {
                if (z.avail_in == 0 && fed < rest.size()) {
                    size_t more = std::min<size_t>(rest.size() - fed, 1u << 30);
                    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data() + fed));
                    z.avail_in = static_cast<uInt>(more);
                    fed += more;
                    continue;
                }
                if (z.avail_in == 0 && z.avail_out != 0) {
                    inflateEnd(&z);
                    return fail(Error("unexpected EOF"));
                }
            }
        }
        size_t used = fed - z.avail_in;
        inflateEnd(&z);
        pos += used;
    }
    return out;
}

Result<std::string> readFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(Error("open " + path + ": " + osErrorText(errno)));
    std::string out;
    char buf[1 << 16];
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, f);
        out.append(buf, n);
        if (n < sizeof buf) {
            if (std::ferror(f)) {
                int e = errno;
                std::fclose(f);
                return fail(Error("read " + path + ": " + osErrorText(e)));
            }
            break;
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace tavro
