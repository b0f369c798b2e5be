// A throw-away ECDSA P-256 certificate and key in PEM, for servers under test.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace tavro::testing {

struct CertPair {
    std::string certPEM;
    std::string keyPEM;
};

// Self-signed, valid from an hour ago for a day, with `commonName` as subject
// and, when given, a subject alternative name such as "IP:127.0.0.1".
inline CertPair makeSelfSigned(const char* commonName = "127.0.0.1", const char* subjectAltName = nullptr) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(x, name);
    if (subjectAltName) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, subjectAltName)) {
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }
    X509_sign(x, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        std::string s(p, static_cast<size_t>(n));
        BIO_free(b);
        return s;
    };
    CertPair out;
    out.certPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    out.keyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// The DER bytes of the first certificate in `certPEM` (what a device ID is
// computed over); empty when there is none.
inline std::string derOf(const std::string& certPEM) {
    BIO* b = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    std::string out;
    if (x) {
        unsigned char* der = nullptr;
        int n = i2d_X509(x, &der);
        if (n > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        X509_free(x);
    }
    BIO_free(b);
    return out;
}

}  // namespace tavro::testing
