/*
 * Turns text into gzip output and gzip data back into text. Text is either deflated on its way to
 * the file or arrives as pieces deflated earlier, perhaps on another thread; both end up in one
 * gzip member because a piece starts and ends on a byte boundary and carries the CRC and length of
 * its text. The writer emits the header before the first output, keeps a running CRC and size over
 * the uncompressed text, and puts both into the trailer in close(), which must therefore come
 * last. Decompression works on a whole stream in memory and walks its members one after another.
 */
#include "store/gzip.hpp"

#include <zlib.h>

#include "common/oserror.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavro {

namespace {

// Raw deflate (no zlib or gzip wrapper).
bool initRawDeflate(z_stream& z, int level) {
    // The negative window size selects raw deflate with a 32 KiB window; header and trailer are
    // written by GzipFileWriter itself.
    return deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

// Feeds `data` to `z` with `flush`, handing the output to `out`.
template <class Out>
bool deflateAll(z_stream& z, std::string_view data, int flush, unsigned char* buf, size_t bufSize, Out&& out) {
    // zlib counts input in a 32-bit field, so the text goes in by slices of at most 1 GiB: 2.5 GiB
    // is fed as 1, 1 and 0.5. Only the last slice carries the caller's flush. Empty `data` still
    // makes one round, which is how callers flush or finish without adding text.
    size_t left = data.size();
    const char* p = data.data();
    for (;;) {
        size_t n = std::min<size_t>(left, 1u << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
        z.avail_in = static_cast<uInt>(n);
        bool last = n == left;
        int f = last ? flush : Z_NO_FLUSH;
        // A full output buffer means zlib may hold more, so it is called again. With Z_FINISH the
        // loop goes on until Z_STREAM_END, since a buffer with room left does not yet prove the
        // end.
        do {
            z.next_out = buf;
            z.avail_out = static_cast<uInt>(bufSize);
            int rc = deflate(&z, f);
            if (rc == Z_STREAM_ERROR) return false;
            size_t have = bufSize - z.avail_out;
            if (have && !out(buf, have)) return false;
            if (rc == Z_STREAM_END) break;
        } while (z.avail_out == 0 || (f == Z_FINISH));
        p += n;
        left -= n;
        if (last) return true;
    }
}

// A compressor for pieces, kept per thread (setting one up costs a few
// hundred kilobytes of allocation; a reset clears its tables only).
struct PieceCompressor {
    // Must stay declared before `ok`, whose initialiser sets this stream up.
    z_stream z{};
    bool ok = initRawDeflate(z, Z_DEFAULT_COMPRESSION);
    ~PieceCompressor() {
        if (ok) deflateEnd(&z);
    }
};

}  // namespace

DeflatePiece deflatePiece(std::string_view text) { return deflatePiece(text, {}); }

// The CRC and length describe the text alone, not `before`, which only serves as a dictionary and
// adds nothing to the output.
DeflatePiece deflatePiece(std::string_view text, std::string_view before) {
    thread_local PieceCompressor c;
    DeflatePiece p;
    p.size = text.size();
    p.crc = static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), text.size()));
    if (!c.ok) {
        // Without a compressor (out of memory): the text as stored blocks of
        // at most 65,535 bytes, none of them the final one.
        size_t at = 0;
        // An empty text still passes once and yields a valid empty block. 70,000 bytes become
        // blocks of 65,535 and 4,465.
        do {
            size_t n = std::min<size_t>(65535, text.size() - at);
            // A stored block's header: a zero byte (not final, type stored), the length low byte
            // first, then its complement. For 4,465 (0x1171) that is 00 71 11 8e ee.
            unsigned char h[5] = {0, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(~n), static_cast<unsigned char>((~n) >> 8)};
            p.bytes.append(reinterpret_cast<char*>(h), 5);
            p.bytes.append(text.substr(at, n));
            at += n;
        } while (at < text.size());
        return p;
    }
    // Forgets the text of this thread's previous piece, which the new one must not refer to. The
    // dictionary can only be set after this and before any input.
    deflateReset(&c.z);
    // The window of 32 KiB: what lies further back cannot be referred to.
    if (before.size() > 32768) before.remove_prefix(before.size() - 32768);
    if (!before.empty() &&
        deflateSetDictionary(&c.z, reinterpret_cast<const Bytef*>(before.data()), static_cast<uInt>(before.size())) != Z_OK) {
        // With `ok` cleared the repeated call takes the stored branch, so this recurses once at
        // most.
        c.ok = false;
        return deflatePiece(text, before);
    }
    unsigned char buf[16384];
    // A sync flush ends the piece on a byte boundary with the stream open.
    bool done = deflateAll(c.z, text, Z_SYNC_FLUSH, buf, sizeof buf, [&](const unsigned char* b, size_t n) {
        p.bytes.append(reinterpret_cast<const char*>(b), n);
        return true;
    });
    // Part of the output may already be in `p`; starting over with a new piece discards it.
    if (!done) {
        c.ok = false;
        return deflatePiece(text, before);
    }
    p.bytes.shrink_to_fit();
    return p;
}

struct GzipFileWriter::Impl {
    std::FILE* f;
    z_stream z{};
    bool init = false;
    bool started = false;  // header written
    bool history = false;  // `z` has compressed text since its last reset
    // The last thing put into the stream was a piece, so `z` holds no pending output and its
    // window no longer matches the reader's.
    bool afterPiece = false;
    // CRC and length run over the uncompressed text of the whole member, pieces included.
    uLong crc = crc32(0, nullptr, 0);
    uint64_t size = 0;
    std::vector<unsigned char> buf = std::vector<unsigned char>(1 << 18);

    Status put(const void* p, size_t n) {
        if (n && std::fwrite(p, 1, n, f) != n) return fail(Error("write: " + osErrorText(errno)));
        return {};
    }
    // Called first by write(), piece() and close(), so even a stream without any text gets its
    // header.
    Status start() {
        if (!init) return fail(Error("gzip: compressor set-up failed"));
        if (started) return {};
        started = true;
        // Magic, deflate, no flags, no time, no extra flags, Unix.
        static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
        return put(header, sizeof header);
    }
    // A failed put() stops deflateAll, which then returns false as well; `st` is looked at first
    // so that the system's error is reported rather than the general one.
    Status deflateText(std::string_view data, int flush) {
        Status st;
        bool ok = deflateAll(z, data, flush, buf.data(), buf.size(), [&](const unsigned char* b, size_t n) {
            st = put(b, n);
            return st.has_value();
        });
        if (!st) return st;
        if (!ok) return fail(Error("gzip: compression failed"));
        return {};
    }
};

GzipFileWriter::GzipFileWriter(std::FILE* f, int level) : d_(std::make_unique<Impl>()) {
    d_->f = f;
    d_->init = initRawDeflate(d_->z, level);
}

// Frees the compressor only. Without close() the stream has no final block and no trailer.
GzipFileWriter::~GzipFileWriter() {
    if (d_->init) deflateEnd(&d_->z);
}

Status GzipFileWriter::write(std::string_view data) {
    if (auto st = d_->start(); !st) return st;
    if (data.empty()) return {};
    // After a piece the decompressor's window holds the piece's text, not
    // what this compressor last saw: start afresh, with no back-references.
    if (d_->afterPiece && d_->history) deflateReset(&d_->z);
    d_->afterPiece = false;
    d_->history = true;
    // Z_NO_FLUSH lets zlib keep output back, so the text may reach the file only with a later
    // write, piece or close.
    d_->crc = crc32_z(d_->crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
    d_->size += data.size();
    return d_->deflateText(data, Z_NO_FLUSH);
}

Status GzipFileWriter::piece(const DeflatePiece& p) {
    if (auto st = d_->start(); !st) return st;
    // Whatever is pending goes out first, ending on a byte boundary.
    if (d_->history && !d_->afterPiece) {
        // Needed once per run of pieces: after write, piece, piece, the second piece finds
        // `afterPiece` set and nothing pending.
        if (auto st = d_->deflateText({}, Z_SYNC_FLUSH); !st) return st;
    }
    d_->afterPiece = true;
    if (auto st = d_->put(p.bytes.data(), p.bytes.size()); !st) return st;
    // Derives the CRC of the joined text from both CRCs and the second length, without the piece's
    // text.
    d_->crc = crc32_combine(d_->crc, p.crc, static_cast<z_off_t>(p.size));
    d_->size += p.size;
    return {};
}

Status GzipFileWriter::close() {
    if (auto st = d_->start(); !st) return st;
    // The final (empty or last) block; after a piece, from a fresh state.
    if (d_->afterPiece && d_->history) deflateReset(&d_->z);
    // Following a piece there is no text left, so this emits just an empty final block; otherwise
    // it also brings out what zlib held back.
    if (auto st = d_->deflateText({}, Z_FINISH); !st) return st;
    unsigned char trailer[8];
    // Both trailer fields are 32 bits, low byte first. The size is kept modulo 2^32, as gzip
    // defines it: 5 GiB is recorded as 1 GiB.
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(d_->crc >> (8 * i));
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(d_->size >> (8 * i));
    if (auto st = d_->put(trailer, sizeof trailer); !st) return st;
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
        // Too short for a gzip header: two wrong leading bytes mean other data, anything else
        // counts as cut off. Empty input gets here through `first` and is an unexpected EOF too.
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
        // Adding 16 makes zlib parse the gzip header and check the trailer's CRC and length
        // itself.
        if (inflateInit2(&z, 16 + 15) != Z_OK) return fail(Error("gzip: decompressor set-up failed"));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
        z.avail_in = static_cast<uInt>(std::min<size_t>(rest.size(), 1u << 30));
        // Bytes of this member handed to zlib so far; less what it left unread, this gives the
        // start of the next member.
        size_t fed = z.avail_in;
        int rc;
        if (out.capacity() < out.size() + rest.size() * 4) out.reserve(out.size() + rest.size() * 4);
        for (;;) {
            if (out.size() == out.capacity()) out.reserve(out.capacity() * 2 + 65536);
            size_t old = out.size();
            size_t room = std::min<size_t>(out.capacity() - old, 1u << 30);
            // Grows the string over its free capacity for zlib to write into, then cuts it back to
            // what was produced.
            out.resize(old + room);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
            z.avail_out = static_cast<uInt>(room);
            rc = inflate(&z, Z_NO_FLUSH);
            out.resize(old + room - z.avail_out);
            if (rc == Z_STREAM_END) break;
            if (rc == Z_DATA_ERROR) {
                std::string msg = z.msg ? z.msg : "";
                inflateEnd(&z);
                // zlib uses one code for trailer mismatches, bad headers and damaged data; only
                // the message tells them apart.
                if (msg == "incorrect data check" || msg == "incorrect length check")
                    return fail(Error("gzip: invalid checksum"));
                if (msg.find("header") != std::string::npos) return fail(Error("gzip: invalid header"));
                return fail(Error("flate: corrupt input"));
            }
            if (rc == Z_MEM_ERROR) {
                inflateEnd(&z);
                return fail(Error("gzip: out of memory"));
            }
            // Input used up: hand over the next slice if there is one. With none left and output
            // room to spare, the member is truncated; with the output full, another round with
            // more room follows.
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

}  // namespace tavro
