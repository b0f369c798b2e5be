#include "store/compacttext.hpp"

#include <zlib.h>

#include <atomic>
#include <climits>
#include <new>

namespace tavro {

namespace {

// Shorter texts are kept as they are: a deflate stream has a few bytes of
// overhead and the shared form a few dozen.
constexpr size_t kMinDeflate = 64;

// The reference: the first text of at least 1 KiB that deflates to half its
// size or less becomes the history every later text is compressed behind
// (deflate's preset dictionary, its last 32 KiB). The configurations of one
// fleet share most of their keys, values and layout, so a text compresses
// to what sets it apart from the reference: at 10,000 simulated devices a
// configuration of 8 KB took 1,872 bytes alone and 300 behind another.
// Kept for the life of the process; texts compressed before it was chosen
// keep their form.
constexpr size_t kMinReference = 1024;
constexpr size_t kMaxReference = 32768;

std::atomic<const std::string*> reference{nullptr};

void chooseReference(std::string_view s) {
    auto* mine = new std::string(s.substr(s.size() > kMaxReference ? s.size() - kMaxReference : 0));
    const std::string* none = nullptr;
    if (!reference.compare_exchange_strong(none, mine, std::memory_order_acq_rel)) delete mine;  // another was first
}

// Streams kept per thread: setting one up allocates some 300 KB (deflate)
// or 40 KB (inflate); a reset keeps that.
struct Deflater {
    z_stream z{};
    bool ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    ~Deflater() {
        if (ok) deflateEnd(&z);
    }
};
struct Inflater {
    z_stream z{};
    bool ok = inflateInit2(&z, -15) == Z_OK;
    ~Inflater() {
        if (ok) inflateEnd(&z);
    }
};

// The raw deflate of `s` (behind `ref` when set), or false when it cannot
// be made or is not shorter than `s`.
bool deflateText(std::string_view s, const std::string* ref, std::string& out) {
    thread_local Deflater d;
    if (!d.ok || s.size() > UINT_MAX / 2) return false;
    deflateReset(&d.z);
    if (ref && deflateSetDictionary(&d.z, reinterpret_cast<const Bytef*>(ref->data()), static_cast<uInt>(ref->size())) != Z_OK)
        return false;
    out.resize(deflateBound(&d.z, s.size()));
    d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    d.z.avail_in = static_cast<uInt>(s.size());
    d.z.next_out = reinterpret_cast<Bytef*>(out.data());
    d.z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) return false;
    out.resize(out.size() - d.z.avail_out);
    if (out.size() >= s.size()) return false;
    out.shrink_to_fit();
    return true;
}

}  // namespace

CompactText::CompactText(std::string_view s) {
    if (s.empty()) return;
    auto rep = std::make_shared<Rep>();
    rep->size = s.size();
    const std::string* ref = s.size() >= kMinDeflate ? reference.load(std::memory_order_acquire) : nullptr;
    if (s.size() >= kMinDeflate && deflateText(s, ref, rep->bytes)) {
        rep->deflated = true;
        rep->reference = ref;
        if (!ref && s.size() >= kMinReference && rep->bytes.size() * 2 <= s.size()) chooseReference(s);
    } else {
        rep->bytes.assign(s);
    }
    p_ = std::move(rep);
}

std::string CompactText::str() const {
    if (!p_) return {};
    if (!p_->deflated) return p_->bytes;
    thread_local Inflater f;
    if (!f.ok) {
        f.z = z_stream{};
        f.ok = inflateInit2(&f.z, -15) == Z_OK;
    }
    std::string out(p_->size, '\0');
    bool ok = f.ok;
    if (ok) {
        inflateReset(&f.z);
        if (p_->reference)
            ok = inflateSetDictionary(&f.z, reinterpret_cast<const Bytef*>(p_->reference->data()),
                                      static_cast<uInt>(p_->reference->size())) == Z_OK;
    }
    if (ok) {
        f.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p_->bytes.data()));
        f.z.avail_in = static_cast<uInt>(p_->bytes.size());
        f.z.next_out = reinterpret_cast<Bytef*>(out.data());
        f.z.avail_out = static_cast<uInt>(out.size());
        ok = inflate(&f.z, Z_FINISH) == Z_STREAM_END && f.z.avail_out == 0;
    }
    // The form was made here from the whole text: inflating it fails only
    // when memory runs out.
    if (!ok) throw std::bad_alloc();
    return out;
}

bool operator==(const CompactText& a, const CompactText& b) {
    if (a.p_ == b.p_) return true;
    if (a.size() != b.size()) return false;
    // Non-empty and of equal length, so both are set. The same text has the
    // same form, unless the compressor could not be set up for one of them
    // or one was compressed before the reference was chosen.
    if (a.p_->deflated == b.p_->deflated && a.p_->reference == b.p_->reference) return a.p_->bytes == b.p_->bytes;
    return a.str() == b.str();
}

}  // namespace tavro
