/*
 * Loads the system key and the HTTPS certificate pair from the home directory, and creates them
 * when they are missing. Both follow one pattern: try to read, create only on errNotExist, and
 * return any other error so that an existing but unreadable file is not replaced. A new
 * certificate is written to disk and then read back through loadX509KeyPair, so new and old pairs
 * pass the same checks. OpenSSL objects are held in Ptr, and failures that go through OpenSSL
 * empty its error queue so that a later message does not show a stale cause.
 */
#include "keys/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/file.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/oserror.hpp"
#include "keys/pem.hpp"

namespace tavro {
namespace {

constexpr const char* fallbackHostName = "tavro-server.local";
// 2049-12-31 23:59:59 UTC.
constexpr time_t notAfterSeconds = 2524607999;

// One deleter with an overload for each OpenSSL type, so Ptr<T> picks the matching free function
// at compile time. A new type used with Ptr needs its own overload here.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Reports the oldest queued OpenSSL error, normally the root cause, and drops the others. Call it
// once per failure: a second call finds the queue empty and gives "unknown error".
std::string sslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// An empty dir gives the bare file name, which is relative to the working directory. A trailing
// slash is not doubled.
std::string joinPath(const std::string& dir, const char* file) {
    if (dir.empty()) return file;
    return dir.back() == '/' ? dir + file : dir + "/" + file;
}

// Creates or truncates `path` with `mode` (before umask) and writes `data`.
// Errors from opening are returned as is, later ones through `writeCtx`.
Status writeFile(const std::string& path, const std::string& data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(pathError("open", path, errno));
    size_t off = 0;
    while (off < data.size()) {
        // write may take only part of the data, so the loop goes on from the offset reached.
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail(pathError("write", path, err));
        }
        off += size_t(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return fail(pathError("close", path, errno));
    return {};
}

// Puts the prefix before the message as is, so callers supply the colon and space themselves.
Error wrapf(const char* prefix, const Error& cause) { return Error::wrap(std::string(prefix) + cause.message(), cause); }

// Parses a private key as TLS servers do: PKCS #1 (RSA), PKCS #8, SEC 1 (EC).
Result<Ptr<EVP_PKEY>> parsePrivateKey(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    long len = long(der.size());
    {
        // d2i functions advance the pointer they are given, so each attempt works on its own copy
        // of p. Comparing q with the end afterwards rejects a key followed by extra bytes.
        const unsigned char* q = p;
        if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, len); k && q == p + len) return Ptr<EVP_PKEY>(k);
        else if (k) EVP_PKEY_free(k);
    }
    {
        const unsigned char* q = p;
        if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, len)) {
            // Owns info on each way out of the block, including the fall-through when
            // EVP_PKCS82PKEY fails.
            Ptr<PKCS8_PRIV_KEY_INFO> hold(info);
            if (EVP_PKEY* k = EVP_PKCS82PKEY(info)) {
                Ptr<EVP_PKEY> key(k);
                int id = EVP_PKEY_get_base_id(k);
                // A readable PKCS #8 key of another type ends the search here; the SEC 1 attempt
                // below is not made for it.
                if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519) return key;
                ERR_clear_error();
                return fail("tls: failed to parse private key");
            }
        }
    }
    {
        const unsigned char* q = p;
        if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &q, len); k && q == p + len) return Ptr<EVP_PKEY>(k);
        else if (k) EVP_PKEY_free(k);
    }
    // The failed attempts above leave entries in the error queue, which the next sslError would
    // otherwise report as its own.
    ERR_clear_error();
    return fail("tls: failed to parse private key");
}

// Joins the types with spaces inside brackets: "[X509 CRL DH PARAMETERS]" for two blocks, "[]" for
// none.
std::string skippedTypes(const std::vector<std::string>& types) {
    std::string s = "[";
    for (size_t i = 0; i < types.size(); ++i) s += (i ? " " : "") + types[i];
    return s + "]";
}

}  // namespace

std::string certificateHostName() {
    char buf[256] = {};
    // The buffer starts zeroed and its last byte is withheld from gethostname, so a name cut short
    // still ends in a zero byte.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return fallbackHostName;
    return buf;
}

Result<std::string> loadOrCreateSystemKey(const std::string& home) {
    std::string path = joinPath(home, systemKeyFile);
    auto data = readFile(path);
    if (!data) {
        // Only a missing file leads to a new key. On a permission or I/O error, making one would
        // replace a key that is still in use.
        if (!data.error().is(errNotExist)) return fail(data.error());
        std::string key(systemKeySize, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size())) != 1) {
            return fail("Creating random data: " + sslError());
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return fail("Creating system ID file: " + pathError("open", path, errno).message());
        // The file holds the PEM text, while the function returns the raw 96 bytes; the next start
        // decodes the same bytes from the file.
        std::string text = pem::encode({"SYSTEM ID", {}, key});
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::write(fd, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int err = errno;
                ::close(fd);
                return fail("Writing system ID file: " + pathError("write", path, err).message());
            }
            off += size_t(n);
        }
        if (::close(fd) != 0) return fail("Writing system ID file: " + pathError("close", path, errno).message());
        return key;
    }
    auto block = pem::decode(*data);
    // Text without a PEM block and a key of another size are both errors; neither is repaired by
    // writing a new key. The fixed size is also what systemAuthKey and systemEncryptionKey rely on
    // for their substr offsets.
    if (!block || block->bytes.size() != systemKeySize) return fail("System ID length mismatch");
    return std::move(block->bytes);
}

std::string mustSystemKey(const std::string& home) {
    auto key = loadOrCreateSystemKey(home);
    if (!key) {
        logLine(key.error().message());
        std::exit(1);
    }
    return std::move(*key);
}

Result<CertificatePair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
    auto certText = readFile(certFile);
    if (!certText) return fail(certText.error());
    auto keyText = readFile(keyFile);
    if (!keyText) return fail(keyText.error());

    CertificatePair pair;
    std::vector<std::string> skipped;
    std::string_view rest = *certText;
    // Each call moves rest past the block just decoded, and the loop ends when no block is left.
    // rest points into certText, which must stay alive until then.
    while (auto b = pem::decode(rest, &rest)) {
        if (b->type == "CERTIFICATE") {
            pair.chainDER.push_back(b->bytes);
            // Encoding the block again drops its PEM headers, such as the Creator and Hostname
            // lines that newCertificate writes, and any text between blocks.
            pair.chainPEM += pem::encode({"CERTIFICATE", {}, b->bytes});
        } else {
            skipped.push_back(b->type);
        }
    }
    if (pair.chainDER.empty()) {
        if (skipped.empty()) return fail("tls: failed to find any PEM data in certificate input");
        return fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks "
                    "of the following types: " + skippedTypes(skipped));
    }

    skipped.clear();
    std::optional<pem::Block> keyBlock;
    rest = *keyText;
    while (auto b = pem::decode(rest, &rest)) {
        // Takes the first key block and skips what stands before it, such as an "EC PARAMETERS"
        // block. "ENCRYPTED PRIVATE KEY" matches as well and then fails in parsePrivateKey.
        if (b->type == "PRIVATE KEY" || b->type.ends_with(" PRIVATE KEY")) {
            keyBlock = std::move(b);
            break;
        }
        skipped.push_back(b->type);
    }
    if (!keyBlock) {
        if (skipped.empty()) return fail("tls: failed to find any PEM data in key input");
        // Gives a plainer message for a likely mix-up: a certificate file passed as the key file.
        if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
            return fail("tls: found a certificate rather than a key in the PEM for the private key");
        }
        return fail("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping "
                    "PEM blocks of the following types: " + skippedTypes(skipped));
    }

    // Only the first certificate is parsed, since the private key must belong to the leaf. The
    // other chain entries are passed on as decoded.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pair.chainDER[0].data());
    Ptr<X509> leaf(d2i_X509(nullptr, &p, long(pair.chainDER[0].size())));
    if (!leaf) {
        ERR_clear_error();
        return fail("x509: malformed certificate");
    }
    // A borrowed pointer: leaf owns the key, so leaf must outlive pub.
    EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
    if (!pub) {
        ERR_clear_error();
        return fail("tls: unknown public key algorithm");
    }
    int pubType = EVP_PKEY_get_base_id(pub);
    if (pubType != EVP_PKEY_RSA && pubType != EVP_PKEY_EC && pubType != EVP_PKEY_ED25519) {
        return fail("tls: unknown public key algorithm");
    }
    auto key = parsePrivateKey(keyBlock->bytes);
    if (!key) return fail(key.error());
    // Compared before the key values so that an RSA key with an EC certificate gets its own
    // message.
    if (EVP_PKEY_get_base_id(key->get()) != pubType) return fail("tls: private key type does not match public key type");
    // EVP_PKEY_eq returns 1 for a match, 0 for a difference and negative values when it cannot
    // compare, so anything but 1 is a failure.
    if (EVP_PKEY_eq(pub, key->get()) != 1) {
        ERR_clear_error();
        return fail("tls: private key does not match public key");
    }
    pair.keyDER = keyBlock->bytes;
    // Keeps the block's own type, because the label tells readers which DER layout follows.
    pair.keyPEM = pem::encode({keyBlock->type, {}, keyBlock->bytes});
    return pair;
}

Result<CertificatePair> newCertificate(const std::string& certFile, const std::string& keyFile,
                                       const std::string& host, const std::string& version) {
    Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) return fail("generate key: " + sslError());

    auto createErr = [](const std::string& what) { return fail("create cert: " + what); };
    Ptr<X509> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return createErr(sslError());

    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        logLine("randomness failure");
        std::exit(1);
    }
    // Clears the top bit, leaving a 63-bit serial number. As a DER integer is signed, a first byte
    // of 0x80 or more would need an extra zero byte in front.
    serial[0] &= 0x7f;
    Ptr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return createErr(sslError());

    // The name belongs to cert and is edited in place. Setting it as issuer as well makes the
    // certificate self-issued, so this must come after the CN is added.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1) {
        return createErr(sslError());
    }
    // Valid from now until the end of 2049, the last year that X.509 writes in the short UTCTime
    // form.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfterSeconds)) {
        return createErr(sslError());
    }
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return createErr(sslError());

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer are the same certificate here, as it signs itself.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                              std::pair{NID_ext_key_usage, "serverAuth,clientAuth"},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
        // X509_add_ext stores a copy, so ext is freed at the end of each round.
        Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return createErr(sslError());
    }
    // Must follow every change to the certificate, since the signature covers all the fields set
    // above. X509_sign returns the signature size, so zero or less means failure.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return createErr(sslError());

    unsigned char* der = nullptr;
    int derLen = i2d_X509(cert.get(), &der);
    if (derLen <= 0) return createErr(sslError());
    std::string certDER(reinterpret_cast<char*>(der), size_t(derLen));
    OPENSSL_free(der);

    // With a null pointer i2d allocates the buffer itself. Without this reset it would write into
    // the certificate buffer just freed.
    der = nullptr;
    int keyLen = i2d_PrivateKey(key.get(), &der);  // SEC 1 ECPrivateKey for an EC key
    if (keyLen <= 0) return fail("save key: " + sslError());
    std::string keyDER(reinterpret_cast<char*>(der), size_t(keyLen));
    // OPENSSL_cleanse wipes the key bytes in a way the compiler does not drop, unlike a memset
    // right before a free.
    OPENSSL_cleanse(der, size_t(keyLen));
    OPENSSL_free(der);

    std::string certPEM = pem::encode({"CERTIFICATE", {{"Creator", "Tavro " + version}, {"Hostname", host}}, certDER});
    if (auto st = writeFile(certFile, certPEM, 0666); !st) return fail(wrapf("save cert: ", st.error()));
    std::string keyPEM = pem::encode({"EC PRIVATE KEY", {}, keyDER});
    OPENSSL_cleanse(keyDER.data(), keyDER.size());
    // The status is kept and tested only after the wipe, so the key text is cleared on a failed
    // write too.
    auto st = writeFile(keyFile, keyPEM, 0600);
    OPENSSL_cleanse(keyPEM.data(), keyPEM.size());
    if (!st) return fail(wrapf("save key: ", st.error()));
    return loadX509KeyPair(certFile, keyFile);
}

Result<CertificatePair> getAPICertificate(const std::string& home, const std::string& version) {
    std::string certFile = joinPath(home, httpsCertFile);
    std::string keyFile = joinPath(home, httpsKeyFile);
    auto pair = loadX509KeyPair(certFile, keyFile);
    if (pair) return pair;
    // Either file missing leads to a new pair, and both files are then written. A pair that exists
    // but is malformed or does not match is an error and stays as it is.
    if (!pair.error().is(errNotExist)) return fail(wrapf("Loading HTTPS certificate: ", pair.error()));
    logLine("Creating a new HTTPS certificate");
    auto made = newCertificate(certFile, keyFile, certificateHostName(), version);
    if (!made) return fail(wrapf("Creating HTTPS certificate: ", made.error()));
    return made;
}

CertificatePair mustGetAPICertificate(const std::string& home, const std::string& version) {
    auto pair = getAPICertificate(home, version);
    if (!pair) {
        logLine(pair.error().message());
        std::exit(1);
    }
    return std::move(*pair);
}

}  // namespace tavro
