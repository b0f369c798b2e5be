// A throw-away certificate authority for tests: a CA certificate, and server
// certificates it signs for given names ("DNS:localhost,IP:127.0.0.1").
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "selfsigned.hpp"

namespace tavro::testing {

// Makes a P-256 key and a self-signed CA certificate on construction, then signs a fresh key and
// server certificate with them on each call to issue. Results leave as PEM text: certPEM gives the
// root for a client to trust, issue the pair for a server to load. The object owns key_ and ca_
// until it goes, so it cannot be copied, and serial_ is the only state that issue changes.
class TestCA {
public:
    TestCA() {
        key_ = EVP_EC_gen("P-256");
        ca_ = X509_new();
        setBasics(ca_, 1, "Tavro test CA", key_);
        // Issuer equals subject, as in any self-signed root; setBasics must have filled in the
        // subject first.
        X509_set_issuer_name(ca_, X509_get_subject_name(ca_));
        addExt(ca_, ca_, NID_basic_constraints, "critical,CA:TRUE");
        addExt(ca_, ca_, NID_key_usage, "critical,keyCertSign,cRLSign");
        // Signing comes last because the signature covers the names and extensions set above.
        X509_sign(ca_, key_, EVP_sha256());
    }
    ~TestCA() {
        X509_free(ca_);
        EVP_PKEY_free(key_);
    }
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    std::string certPEM() const {
        return pem([&](BIO* b) { PEM_write_bio_X509(b, ca_); });
    }

    // A server certificate for `altNames` (in the form of subjectAltName).
    CertPair issue(const std::string& commonName, const std::string& altNames) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* x = X509_new();
        // The CA itself has serial 1, so the first issued certificate gets 2 and the next 3.
        setBasics(x, ++serial_, commonName, key);
        X509_set_issuer_name(x, X509_get_subject_name(ca_));
        addExt(ca_, x, NID_subject_alt_name, altNames.c_str());
        addExt(ca_, x, NID_ext_key_usage, "serverAuth");
        X509_sign(x, key_, EVP_sha256());
        CertPair out;
        out.certPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
        out.keyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(x);
        EVP_PKEY_free(key);
        return out;
    }

private:
    static void setBasics(X509* x, long serial, const std::string& cn, EVP_PKEY* key) {
        // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
        // Valid from an hour ago until a day ahead.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    }
    static void addExt(X509* issuer, X509* x, int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext appends (-1) a copy, so e is still ours to free.
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    template <class F>
    static std::string pem(F write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* p = nullptr;
        // p points into the BIO's own buffer, so the text is copied before BIO_free.
        long n = BIO_get_mem_data(b, &p);
        std::string s(p, static_cast<size_t>(n));
        BIO_free(b);
        return s;
    }

    EVP_PKEY* key_ = nullptr;
    X509* ca_ = nullptr;
    long serial_ = 1;
};

}  // namespace tavro::testing
