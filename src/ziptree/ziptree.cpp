/*
 * Finds a zip archive at the end of a larger file, opens it with libzip as a window onto that
 * file, and serves its entries by name. `open` reads the tail of the file, works out where the
 * archive starts, and copies names, sizes and times into a map; `Stat` then answers from the map
 * alone, while `ReadFile` goes back to libzip under a mutex. `opened` does this once for the
 * program's path, so `setProgramPath` must run before the first `Fs` or `openError`. If that
 * fails, a `FailFS` takes the archive's place, so callers of `Fs` still get a file system.
 */
#include "ziptree/ziptree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/format.hpp"

namespace tavro::ziptree {

namespace {

constexpr size_t kEOCDSize = 22;
// The largest end-of-central-directory record: 22 bytes and a comment of up
// to 65,535 bytes, rounded up.
constexpr int64_t kSearchBlock = 64 * 1024 + 1024;

// The top byte is widened before its shift: as a plain int, a byte of 0x80 or more shifted by 24
// would not fit.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// The position of the end-of-central-directory record in the block: the
// last one whose comment fits in the block, searching from the end.
std::optional<size_t> findSignatureInBlock(const std::vector<unsigned char>& b) {
    // Without this, the subtraction below would wrap around for a short block.
    if (b.size() < kEOCDSize) return std::nullopt;
    // The index is unsigned, so it starts one too high and drops in the condition: a 22-byte block
    // tries position 0 only.
    for (size_t i = b.size() - kEOCDSize + 1; i-- > 0;) {
        if (b[i] == 'P' && b[i + 1] == 'K' && b[i + 2] == 5 && b[i + 3] == 6) {
            // The comment may itself hold the signature, so a hit must also fit: in a 100-byte
            // block, one at 70 may announce at most 8 comment bytes.
            size_t commentLen = le16(&b[i + 20]);
            if (i + kEOCDSize + commentLen <= b.size()) return i;
        }
    }
    return std::nullopt;
}

Error notExist(std::string_view name) { return Error::wrap(strprintf("open %s: file does not exist", name), errNotFound); }

struct Entry {
    bool isDir = false;
    zip_uint64_t index = 0;
    int64_t size = 0;
    Time modTime;
};

// The map does not change after construction, so only the calls into libzip need the lock.
class ZipFS : public FileSystem {
public:
    ZipFS(FILE* fp, zip_t* za, std::map<std::string, Entry, std::less<>> files)
        : fp_(fp), za_(za), files_(std::move(files)) {}
    ~ZipFS() override {
        zip_discard(za_);  // also closes fp_
    }

    Result<FileInfo> Stat(std::string_view name) override {
        auto e = find(name);
        if (!e) return fail(notExist(name));
        return FileInfo{e->isDir, e->size, e->modTime};
    }

    Result<std::string> ReadFile(std::string_view name) override {
        auto e = find(name);
        if (!e) return fail(notExist(name));
        if (e->isDir) return fail(strprintf("read %s: cannot read on directory", name));
        // libzip's archive is not safe for concurrent use.
        std::lock_guard lk(mu_);
        zip_file_t* zf = zip_fopen_index(za_, e->index, 0);
        if (!zf) return fail(strprintf("open %s: %s", name, zip_strerror(za_)));
        // The size is what the archive announces; the data decides. Reserve
        // no more than a small file's worth up front, so a damaged archive
        // announcing gigabytes costs only what it really holds.
        std::string out;
        out.reserve(static_cast<size_t>(std::min<int64_t>(e->size, 1 << 20)));
        char buf[65536];
        for (;;) {
            zip_int64_t n = zip_fread(zf, buf, sizeof buf);
            if (n < 0) {
                // Copied before the close, since the text belongs to the open entry.
                std::string err = zip_file_strerror(zf);
                zip_fclose(zf);
                return fail(strprintf("read %s: %s", name, err));
            }
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        zip_fclose(zf);
        return out;
    }

    Result<std::vector<DirEntry>> ReadDir(std::string_view name) override {
        auto e = find(name);
        if (!e) return fail(notExist(name));
        if (!e->isDir) return fail(strprintf("readdir %s: not a directory", name));
        return std::vector<DirEntry>{};
    }


private:
    // Names match exactly, with no leading slash, and the root is "". The pointer stays good as
    // long as the file system does.
    const Entry* find(std::string_view name) const {
        auto it = files_.find(name);
        return it == files_.end() ? nullptr : &it->second;
    }

    FILE* fp_;
    zip_t* za_;
    std::map<std::string, Entry, std::less<>> files_;
    std::mutex mu_;
};

class FailFS : public FileSystem {
public:
    explicit FailFS(Error e) : err_(std::move(e)) {}
    Result<FileInfo> Stat(std::string_view) override { return fail(err_); }
    Result<std::string> ReadFile(std::string_view) override { return fail(err_); }
    Result<std::vector<DirEntry>> ReadDir(std::string_view) override { return fail(err_); }
    const Error& error() const { return err_; }

private:
    Error err_;
};

std::string& programPath() {
    static std::string p;
    return p;
}

}  // namespace

Result<std::shared_ptr<FileSystem>> open(const std::string& path) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return fail(strprintf("open %s: %s", path, std::strerror(errno)));
    // For failures while `fp` is still ours. The message is built before the call, so `fclose`
    // cannot disturb the errno it reports.
    auto closeAndFail = [&](std::string msg) -> Result<std::shared_ptr<FileSystem>> {
        std::fclose(fp);
        return fail(std::move(msg));
    };
    struct stat st{};
    if (::fstat(::fileno(fp), &st) != 0) return closeAndFail(strprintf("stat %s: %s", path, std::strerror(errno)));
    int64_t size = st.st_size;

    int64_t blockLen = std::min<int64_t>(size, kSearchBlock);
    std::vector<unsigned char> block(static_cast<size_t>(blockLen));
    // An empty file skips the read and fails at the signature search; a short read counts as an
    // error.
    if (blockLen > 0 && ::pread(::fileno(fp), block.data(), block.size(), size - blockLen) != blockLen)
        return closeAndFail(strprintf("read %s: %s", path, std::strerror(errno ? errno : EIO)));
    auto at = findSignatureInBlock(block);
    if (!at) return closeAndFail("could not locate zip file, no end-of-central-directory signature found");
    int64_t dirSize = le32(&block[*at + 12]);
    int64_t dirOffset = le32(&block[*at + 16]);
    // With a 300-byte directory at offset 5000 and a 22-byte record ending the file, the archive
    // is 5322 bytes long; in a file of 105,322 bytes it starts at 100,000.
    int64_t archiveLen = (blockLen - static_cast<int64_t>(*at)) + dirSize + dirOffset;
    // A longer archive would start before the file does, and the negative start would turn into a
    // huge unsigned one below.
    if (archiveLen > size) return closeAndFail("zip: not a valid zip file");

    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_filep_create(fp, static_cast<zip_uint64_t>(size - archiveLen), archiveLen, &zerr);
    if (!src) {
        std::string msg = strprintf("zip: %s", zip_error_strerror(&zerr));
        zip_error_fini(&zerr);
        return closeAndFail(std::move(msg));
    }
    // From here the source owns fp.
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
    // A failed open leaves the source with us; freeing it closes `fp` too, so `closeAndFail` here
    // would close the file twice.
    if (!za) {
        std::string msg = strprintf("zip: %s", zip_error_strerror(&zerr));
        zip_error_fini(&zerr);
        zip_source_free(src);
        return fail(std::move(msg));
    }
    zip_error_fini(&zerr);

    std::map<std::string, Entry, std::less<>> files;
    files[""] = Entry{.isDir = true};
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t zs;
        zip_stat_init(&zs);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &zs) != 0 || !(zs.valid & ZIP_STAT_NAME))
            continue;
        std::string name = zs.name;
        if (name.empty() || name.back() == '/') continue;
        Entry e;
        e.index = static_cast<zip_uint64_t>(i);
        // An unknown size is shown as 0, but `ReadFile` still returns all the data, as it uses the
        // size only to reserve.
        e.size = (zs.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(zs.size) : 0;
        if (zs.valid & ZIP_STAT_MTIME) e.modTime = Time::fromUnix(zs.mtime);
        // "a/b/c.js" enters "a" and then "a/b"; names already in the map are left alone.
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            files.try_emplace(name.substr(0, slash), Entry{.isDir = true});
        // Of two entries with the same name the later one wins.
        files[name] = e;
    }
    return std::shared_ptr<FileSystem>(std::make_shared<ZipFS>(fp, za, std::move(files)));
}

void setProgramPath(std::string path) { programPath() = std::move(path); }

namespace {
struct Opened {
    std::shared_ptr<FileSystem> fs;
    std::optional<Error> err;
};

// The static is initialised once even if several threads call first. A failure is kept as well:
// there is no second try.
Opened& opened() {
    // Opened once, on the first call during start-up, before requests are served.
    static Opened o = [] {
        Opened r;
        // The path as started, without a search of the command path: a bare
        // name is looked up in the working directory only.
        auto fs = open(programPath());
        if (fs) r.fs = *fs;
        else {
            r.err = Error::wrap("ziptree: " + fs.error().message(), fs.error());
            r.fs = std::make_shared<FailFS>(*r.err);
        }
        return r;
    }();
    return o;
}
}  // namespace

std::shared_ptr<FileSystem> Fs() { return opened().fs; }
std::optional<Error> openError() { return opened().err; }

}  // namespace tavro::ziptree
