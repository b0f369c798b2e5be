/*
 * Checks how the system key and the HTTPS certificate pair are kept in a home directory: created
 * when absent, loaded unchanged when present, and reported as an error with the file left alone
 * when unusable. Calling a loader twice on one directory stands for a restart, and the captured
 * log tells whether a certificate was created or loaded. Operator files are made here with
 * OpenSSL, and results are parsed with it again, so the checks do not rest only on the code under
 * test. The PEM codec has its own test at the end, but the earlier tests already use it to build
 * and read files.
 */
#include "keys/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/log.hpp"
#include "common/oserror.hpp"
#include "keys/pem.hpp"
#include "tempdir.hpp"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty home directory and collects the log lines. The system key and
// certificate tests share it through aliases, which give each group its own suite name.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        // The umask belongs to the whole process and is inherited from the shell. Fixing it makes
        // the expected certificate mode predictable: 0666 without 022 is 0644.
        umask(022);
        // The sink captures `this` and takes the mutex, so a line logged from another thread
        // cannot race with `countLogged`.
        tavro::setLogSink([this](std::string_view line) {
            std::lock_guard lock(mu);
            logged.emplace_back(line);
        });
    }
    void TearDown() override {
        // The sink points into this fixture, so it must be removed before the members it writes to
        // are destroyed.
        tavro::setLogSink(nullptr);
    }
    std::string path(const char* f) const { return dir + "/" + f; }
    // Reads the raw bytes without newline translation. A file that cannot be opened gives an empty
    // string, the same as an empty file.
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
    // the data is in the file before the code under test opens it.
    static void write(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
    // Returns the permission bits together with set-user-ID, set-group-ID and sticky, so an
    // unexpected one fails the comparison. A missing file gives 0, which matches none of the
    // expected modes.
    static unsigned mode(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Counts the lines that contain `text`, not its occurrences; two matches in one line count
    // once.
    int countLogged(const std::string& text) {
        std::lock_guard lock(mu);
        int n = 0;
        for (auto& l : logged) n += l.find(text) != std::string::npos;
        return n;
    }

    tavro::testing::TempDir tmp_{"tavro-keys-"};
    // Initialised from `tmp_`, so it has to stay declared after it.
    std::string dir = tmp_.path();
    std::mutex mu;
    std::vector<std::string> logged;
};

// ---- system key ----

using SystemKey = TempHome;

TEST_F(SystemKey, CreatedOnceThenLoaded) {
    auto k = tavro::loadOrCreateSystemKey(dir);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->size(), 96u);
    EXPECT_EQ(mode(path("system-id.pem")), 0600u);
    // Decoding the file and comparing it with the returned key shows that the block holds the 96
    // raw bytes themselves.
    auto block = tavro::pem::decode(read(path("system-id.pem")));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->type, "SYSTEM ID");
    EXPECT_TRUE(block->headers.empty());
    EXPECT_EQ(block->bytes, *k);

    auto again = tavro::loadOrCreateSystemKey(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *k);
    // The two keys are neighbouring slices: bytes 0 to 31 authenticate and bytes 32 to 63 encrypt.
    // Bytes 64 to 95 belong to neither. Moving a slice would change the keys derived from every
    // existing file.
    EXPECT_EQ(tavro::systemAuthKey(*k), k->substr(0, 32));
    EXPECT_EQ(tavro::systemEncryptionKey(*k), k->substr(32, 32));

    // Another home gets another key.
    fs::create_directory(dir + "/other");
    auto other = tavro::loadOrCreateSystemKey(dir + "/other");
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *k);
}

TEST_F(SystemKey, BadFiles) {
    // 95 and 97 bytes sit on either side of the required 96, so neither a short nor a long key is
    // accepted. A file without any PEM block gives the same message.
    struct Case {
        const char* what;
        std::string content;
        const char* message;
    } cases[] = {
        {"95 bytes", tavro::pem::encode({"SYSTEM ID", {}, std::string(95, 'x')}), "System ID length mismatch"},
        {"97 bytes", tavro::pem::encode({"SYSTEM ID", {}, std::string(97, 'x')}), "System ID length mismatch"},
        {"no PEM block", "just text\n", "System ID length mismatch"},
        {"empty", "", "System ID length mismatch"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(path("system-id.pem"), c.content);
        auto k = tavro::loadOrCreateSystemKey(dir);
        ASSERT_FALSE(k);
        EXPECT_EQ(k.error().message(), c.message);
        EXPECT_EQ(read(path("system-id.pem")), c.content);  // left untouched
    }
    // Any block type is accepted when it holds 96 bytes.
    std::string key(96, '\x07');
    // Text before the block is skipped, and the block's label is not compared with the one the
    // creator writes.
    write(path("system-id.pem"), "junk before\n" + tavro::pem::encode({"SOMETHING", {}, key}));
    auto k = tavro::loadOrCreateSystemKey(dir);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, key);
}

TEST_F(SystemKey, UnreadableAndUncreatable) {
    // A directory in place of the file makes reading fail for any user. Permission bits would not
    // do, since root can read past them.
    fs::create_directory(path("system-id.pem"));
    auto k = tavro::loadOrCreateSystemKey(dir);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "read " + path("system-id.pem") + ": is a directory");
    EXPECT_TRUE(fs::is_directory(path("system-id.pem")));

    // With no file to read, the loader tries to create one, hence the different message. It does
    // not create the home directory itself.
    auto missing = tavro::loadOrCreateSystemKey(dir + "/nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Creating system ID file: open " + dir + "/nope/system-id.pem: no such file or directory");
}

TEST_F(SystemKey, MustExitsWithTheMessage) {
    write(path("system-id.pem"), tavro::pem::encode({"SYSTEM ID", {}, std::string(95, 'x')}));
    // The statement runs in a child process, because `mustSystemKey` ends it. The child sends its
    // log to stderr, where GoogleTest looks for the message. If the call returned, the exit with 0
    // would fail the test, which expects 1.
    EXPECT_EXIT(
        {
            tavro::setLogSink([](std::string_view l) { fprintf(stderr, "%.*s", int(l.size()), l.data()); });
            tavro::mustSystemKey(dir);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "System ID length mismatch");
}

// ---- certificates ----

struct PkeyFree {
    // Two overloads let one deleter serve both smart pointer aliases below.
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, PkeyFree>;

// `d2i_X509` moves the pointer it is given past the parsed bytes, so it gets a local copy. Bytes
// that do not parse give an empty `Cert`, which the caller has to check.
Cert parseDER(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return Cert(d2i_X509(nullptr, &p, long(der.size())));
}

// With a null output pointer OpenSSL allocates the buffer itself, so it is copied into the string
// and released with `OPENSSL_free`.
std::string certDER(X509* c) {
    unsigned char* out = nullptr;
    int n = i2d_X509(c, &out);
    std::string s(reinterpret_cast<char*>(out), size_t(n));
    OPENSSL_free(out);
    return s;
}

// A self-signed certificate for `key`, made by the test (an operator's pair).
Cert selfSigned(EVP_PKEY* key, const char* cn) {
    Cert c(X509_new());
    X509_set_version(c.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 42);
    X509_NAME* n = X509_get_subject_name(c.get());
    // The first -1 makes OpenSSL measure the text up to its terminating zero, the second appends
    // the entry, and the 0 puts it in a component of its own.
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(c.get(), n);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
    X509_set_pubkey(c.get(), key);
    // Ed25519 hashes as part of its own algorithm, and OpenSSL refuses a separate digest for it,
    // so it has to be null. The other key types sign with SHA-256.
    const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    // The signature covers all the fields set above, so signing comes last. `X509_sign` returns
    // the signature's size, and 0 means failure.
    EXPECT_GT(X509_sign(c.get(), key, md), 0);
    return c;
}

// `Traditional` is the format tied to the key type, PKCS #1 for RSA and SEC 1 for EC. PKCS #8
// wraps a key of any type together with its algorithm.
enum class Form { Traditional, PKCS8 };

// Encodes the private key in the chosen form under the PEM label that belongs to it. Ed25519 has
// no traditional form, so the tests ask only for PKCS #8 with it.
std::string keyPEM(EVP_PKEY* key, Form form) {
    std::string type, der;
    unsigned char* out = nullptr;
    int n;
    if (form == Form::PKCS8) {
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
        n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
        PKCS8_PRIV_KEY_INFO_free(info);
        type = "PRIVATE KEY";
    } else {
        n = i2d_PrivateKey(key, &out);
        type = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? "RSA PRIVATE KEY" : "EC PRIVATE KEY";
    }
    der.assign(reinterpret_cast<char*>(out), size_t(n));
    OPENSSL_free(out);
    return tavro::pem::encode({type, {}, der});
}

std::string certPEM(X509* c) { return tavro::pem::encode({"CERTIFICATE", {}, certDER(c)}); }

// The pair works for an OpenSSL server context.
void expectUsableByTLS(const tavro::CertificatePair& pair) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The memory BIO reads the string in place without copying it, so `pair` has to outlive it.
    BIO* cb = BIO_new_mem_buf(pair.chainPEM.data(), int(pair.chainPEM.size()));
    // Reads only the first block of the chain, which must therefore be the leaf; any CA
    // certificate follows it.
    X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, leaf), 1);
    BIO* kb = BIO_new_mem_buf(pair.keyPEM.data(), int(pair.keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
    // The context holds its own references to the key and the certificate, so the ones obtained
    // here still have to be released.
    EVP_PKEY_free(key);
    X509_free(leaf);
    BIO_free(kb);
    BIO_free(cb);
    SSL_CTX_free(ctx);
}

using Certificate = TempHome;

// Checks the files on disk, the key's encoding and the certificate's fields in turn, then loads
// everything once more as a restart would.
TEST_F(Certificate, GeneratedOnFirstStartWithItsProperties) {
    auto pair = tavro::getAPICertificate(dir, "9.9.9");
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_EQ(countLogged("Creating a new HTTPS certificate"), 1);
    EXPECT_EQ(mode(path("https-key.pem")), 0600u);
    EXPECT_EQ(mode(path("https-cert.pem")), 0644u);  // 0666 less the umask

    std::string host = tavro::certificateHostName();
    auto block = tavro::pem::decode(read(path("https-cert.pem")));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->type, "CERTIFICATE");
    EXPECT_EQ(block->headers, (std::vector<std::pair<std::string, std::string>>{{"Creator", "Tavro 9.9.9"},
                                                                               {"Hostname", host}}));
    // The generated certificate signs itself, so the chain holds nothing but the leaf.
    ASSERT_EQ(pair->chainDER.size(), 1u);
    EXPECT_EQ(block->bytes, pair->leafDER());

    auto keyBlock = tavro::pem::decode(read(path("https-key.pem")));
    ASSERT_TRUE(keyBlock);
    EXPECT_EQ(keyBlock->type, "EC PRIVATE KEY");
    // SEC 1: SEQUENCE { INTEGER 1, OCTET STRING (32 bytes), ... }, not PKCS #8 (INTEGER 0).
    const std::string& kd = keyBlock->bytes;
    ASSERT_GT(kd.size(), 8u);
    EXPECT_EQ(kd[0], '\x30');
    // Offset 2 skips the SEQUENCE tag and a single length byte, which is enough because a P-256
    // key in this form stays under 128 bytes. The explicit 5 sets the length of the expected
    // bytes.
    EXPECT_EQ(kd.substr(2, 5), std::string("\x02\x01\x01\x04\x20", 5));
    const unsigned char* kp = reinterpret_cast<const unsigned char*>(kd.data());
    Key sec1(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &kp, long(kd.size())));
    ASSERT_TRUE(sec1);
    char group[64] = {};
    EVP_PKEY_get_group_name(sec1.get(), group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");
    // The public key is borrowed from the temporary certificate, which lives until the end of the
    // full expression, long enough for the comparison.
    EXPECT_EQ(EVP_PKEY_eq(sec1.get(), X509_get0_pubkey(parseDER(pair->leafDER()).get())), 1);

    Cert c = parseDER(pair->leafDER());
    ASSERT_TRUE(c);
    EXPECT_EQ(X509_get_version(c.get()), X509_VERSION_3);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c.get()), X509_get_issuer_name(c.get())), 0);
    X509_NAME* subject = X509_get_subject_name(c.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    ASN1_STRING* cnText = X509_NAME_ENTRY_get_data(cn);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cnText)), size_t(ASN1_STRING_length(cnText))), host);
    EXPECT_EQ(X509_get_signature_nid(c.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(c.get())), EVP_PKEY_EC);
    EXPECT_EQ(X509_verify(c.get(), X509_get0_pubkey(c.get())), 1);  // self-signed

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.get()), nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    // At most 63 bits and not negative means that the serial fits a signed 64-bit integer.
    EXPECT_LE(BN_num_bits(serial), 63);
    BN_free(serial);

    ASN1_TIME* end = ASN1_TIME_new();
    ASN1_TIME_set_string(end, "20491231235959Z");
    int day, sec;
    // The difference comes back as days and seconds, and both must be zero for the times to be
    // equal. The expected end is the last second that X.509 writes as UTCTime; later times need
    // GeneralizedTime.
    ASSERT_EQ(ASN1_TIME_diff(&day, &sec, X509_get0_notAfter(c.get()), end), 1);
    EXPECT_EQ(day, 0);
    EXPECT_EQ(sec, 0);
    ASN1_TIME_free(end);
    EXPECT_LE(X509_cmp_time(X509_get0_notBefore(c.get()), nullptr), 0);  // valid from now on

    EXPECT_EQ(X509_get_key_usage(c.get()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(c.get(), NID_ext_key_usage, nullptr, nullptr));
    ASSERT_NE(eku, nullptr);
    // The size is checked first because the order of the two usages is checked by index.
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
    EXTENDED_KEY_USAGE_free(eku);
    int crit = -1;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(c.get(), NID_basic_constraints, &crit, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_FALSE(bc->ca);
    BASIC_CONSTRAINTS_free(bc);
    // The last argument, -1, starts the search at the first extension, and a result of -1 means
    // that none was found. The host name is thus only in the common name.
    EXPECT_EQ(X509_get_ext_by_NID(c.get(), NID_subject_alt_name, -1), -1);

    expectUsableByTLS(*pair);

    // The next start loads the same files.
    auto again = tavro::getAPICertificate(dir, "9.9.9");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->leafDER(), pair->leafDER());
    EXPECT_EQ(again->keyDER, pair->keyDER);
    // The count is still 1, so the second call loaded the pair and did not create another.
    EXPECT_EQ(countLogged("Creating a new HTTPS certificate"), 1);
}

// A certificate is of no use without its own key. When the key file is gone, the certificate left
// behind is replaced along with it, because a new key would not match it.
TEST_F(Certificate, MissingKeyFileRegeneratesBoth) {
    auto first = tavro::getAPICertificate(dir, "1");
    ASSERT_TRUE(first);
    fs::remove(path("https-key.pem"));
    auto second = tavro::getAPICertificate(dir, "1");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(countLogged("Creating a new HTTPS certificate"), 2);
    EXPECT_NE(second->leafDER(), first->leafDER());
    EXPECT_EQ(tavro::pem::decode(read(path("https-cert.pem")))->bytes, second->leafDER());
}

TEST_F(Certificate, OperatorPairsAreUsedAsTheyAre) {
    struct Case {
        const char* what;
        Key key;
        Form form;
    };
    // `Case` owns its key through a unique_ptr and can only be moved. A vector's initialiser list
    // would copy its elements, so the rows are pushed one by one.
    std::vector<Case> cases;
    cases.push_back({"RSA PKCS #1", Key(EVP_RSA_gen(2048)), Form::Traditional});
    cases.push_back({"RSA PKCS #8", Key(EVP_RSA_gen(2048)), Form::PKCS8});
    cases.push_back({"ECDSA SEC 1", Key(EVP_EC_gen("P-384")), Form::Traditional});
    cases.push_back({"ECDSA PKCS #8", Key(EVP_EC_gen("P-256")), Form::PKCS8});
    cases.push_back({"Ed25519 PKCS #8", Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), Form::PKCS8});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.key);
        Cert leaf = selfSigned(c.key.get(), "operator.example");
        // This CA did not sign the leaf. The loader is expected to pass the chain on in file order
        // without checking the signatures between its members.
        Key caKey(EVP_EC_gen("P-256"));
        Cert ca = selfSigned(caKey.get(), "ca.example");
        // The comment line before the first block must be skipped by the reader and still be in
        // the file afterwards.
        std::string certText = "# operator's chain\n" + certPEM(leaf.get()) + certPEM(ca.get());
        std::string keyText = keyPEM(c.key.get(), c.form);
        write(path("https-cert.pem"), certText);
        write(path("https-key.pem"), keyText);
        auto pair = tavro::getAPICertificate(dir, "1");
        ASSERT_TRUE(pair) << pair.error().message();
        // The log is shared by all the rows, so this also shows that none of the earlier pairs was
        // replaced.
        EXPECT_EQ(countLogged("Creating"), 0);
        EXPECT_EQ(read(path("https-cert.pem")), certText);
        EXPECT_EQ(read(path("https-key.pem")), keyText);
        ASSERT_EQ(pair->chainDER.size(), 2u);
        EXPECT_EQ(pair->leafDER(), certDER(leaf.get()));
        EXPECT_EQ(pair->chainDER[1], certDER(ca.get()));
        expectUsableByTLS(*pair);
    }
}

TEST_F(Certificate, UnusableFilesAreFatalNotReplaced) {
    Key ec(EVP_EC_gen("P-256"));
    // A second key on the same curve gives a mismatch in the key's value, while the RSA key below
    // gives one in its type. The two have different messages.
    Key otherEC(EVP_EC_gen("P-256"));
    Key rsa(EVP_RSA_gen(2048));
    Cert ecCert = selfSigned(ec.get(), "x");
    // Both files exist in every row, so the loader must report the problem and not fall back to
    // creating a pair. Each row rewrites both files, so nothing carries over from the row before.
    struct Case {
        const char* what;
        std::string cert, key;
        std::string message;
    } cases[] = {
        {"key of another pair", certPEM(ecCert.get()), keyPEM(otherEC.get(), Form::Traditional),
         "Loading HTTPS certificate: tls: private key does not match public key"},
        {"key of another type", certPEM(ecCert.get()), keyPEM(rsa.get(), Form::Traditional),
         "Loading HTTPS certificate: tls: private key type does not match public key type"},
        {"certificate not PEM", "garbage", keyPEM(ec.get(), Form::Traditional),
         "Loading HTTPS certificate: tls: failed to find any PEM data in certificate input"},
        {"no certificate block", keyPEM(ec.get(), Form::Traditional), keyPEM(ec.get(), Form::Traditional),
         "Loading HTTPS certificate: tls: failed to find \"CERTIFICATE\" PEM block in certificate input after "
         "skipping PEM blocks of the following types: [EC PRIVATE KEY]"},
        {"certificate as key", certPEM(ecCert.get()), certPEM(ecCert.get()),
         "Loading HTTPS certificate: tls: found a certificate rather than a key in the PEM for the private key"},
        {"key not PEM", certPEM(ecCert.get()), "",
         "Loading HTTPS certificate: tls: failed to find any PEM data in key input"},
        {"key block of garbage", certPEM(ecCert.get()), tavro::pem::encode({"EC PRIVATE KEY", {}, "nonsense"}),
         "Loading HTTPS certificate: tls: failed to parse private key"},
        {"certificate block of garbage", tavro::pem::encode({"CERTIFICATE", {}, "nonsense"}),
         keyPEM(ec.get(), Form::Traditional), "Loading HTTPS certificate: x509: malformed certificate"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(path("https-cert.pem"), c.cert);
        write(path("https-key.pem"), c.key);
        auto pair = tavro::getAPICertificate(dir, "1");
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().message(), c.message);
        EXPECT_EQ(read(path("https-cert.pem")), c.cert);
        EXPECT_EQ(read(path("https-key.pem")), c.key);
    }
    EXPECT_EQ(countLogged("Creating"), 0);

    // A directory at the certificate's path counts as present. The loader reports the read error
    // and does not try to create a certificate over it.
    fs::remove(path("https-cert.pem"));
    fs::create_directory(path("https-cert.pem"));
    auto dirErr = tavro::getAPICertificate(dir, "1");
    ASSERT_FALSE(dirErr);
    EXPECT_EQ(dirErr.error().message(), "Loading HTTPS certificate: read " + path("https-cert.pem") + ": is a directory");
}

TEST_F(Certificate, CreationFailures) {
    auto r = tavro::getAPICertificate(dir + "/missing", "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Creating HTTPS certificate: save cert: open " + dir +
                                       "/missing/https-cert.pem: no such file or directory");
    // The line is logged before anything is saved, so a failed attempt counts too.
    EXPECT_EQ(countLogged("Creating a new HTTPS certificate"), 1);

    // The key path is a directory: the certificate is written, the key is not.
    fs::create_directory(path("https-key.pem"));
    // Called directly, the function returns its error without the "Creating HTTPS certificate"
    // prefix, which `getAPICertificate` adds.
    auto k = tavro::newCertificate(path("https-cert.pem"), path("https-key.pem"), "h", "1");
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "save key: open " + path("https-key.pem") + ": is a directory");

    // As with the system key, the child process must exit with 1 before it reaches the exit with
    // 0. The pattern leaves the path open, since the temporary directory differs from run to run.
    EXPECT_EXIT(
        {
            tavro::setLogSink([](std::string_view l) { fprintf(stderr, "%.*s", int(l.size()), l.data()); });
            tavro::mustGetAPICertificate(dir + "/missing", "1");
            std::exit(0);
        },
        testing::ExitedWithCode(1), "Creating HTTPS certificate: save cert: open .*: no such file or directory");
}

TEST(Pem, RoundTripAndDecodeRules) {
    std::string bytes;
    // Multiplying by the odd number 7 gives 200 different byte values, among them zero, newline (i
    // = 38 gives 266, which wraps to 10) and values above 127.
    for (int i = 0; i < 200; ++i) bytes += char(i * 7);
    tavro::pem::Block b{"TEST", {{"A", "1"}, {"B", "two words"}}, bytes};
    std::string text = tavro::pem::encode(b);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An empty line must separate the headers from the data.
    EXPECT_EQ(text.rfind("-----BEGIN TEST-----\nA: 1\nB: two words\n\n", 0), 0u) << text;
    std::string_view rest;
    auto d = tavro::pem::decode("preamble\n" + text + "tail", &rest);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, "TEST");
    EXPECT_EQ(d->headers, b.headers);
    EXPECT_EQ(d->bytes, bytes);
    // Characters outside the base64 alphabet and an END label that differs from BEGIN each make
    // the block invalid, even though both markers are there.
    EXPECT_FALSE(tavro::pem::decode("-----BEGIN X-----\n!!!!\n-----END X-----\n"));
    EXPECT_FALSE(tavro::pem::decode("-----BEGIN X-----\nAAAA\n-----END Y-----\n"));
    // Lines of 64 characters.
    std::istringstream lines(tavro::pem::encode({"T", {}, std::string(100, 'a')}));
    std::string l;
    std::getline(lines, l);
    std::getline(lines, l);
    EXPECT_EQ(l.size(), 64u);
    // The inputs cover every remainder modulo 3: one byte left over gives two characters and "==",
    // two give three and "=", and full groups of three need no padding.
    for (auto [in, out] : {std::pair{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}}) {
        EXPECT_EQ(tavro::pem::base64Encode(in), out);
        EXPECT_EQ(tavro::pem::base64Decode(out), std::string(in));
    }
}

}  // namespace
