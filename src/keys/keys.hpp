// The server's secret material in its home directory: the system key
// ("system-id.pem", 96 random bytes) and the HTTPS certificate and key
// ("https-cert.pem", "https-key.pem"), made on first start and loaded later.
//
// The Result-returning functions carry the complete log text in their error
// messages ("Loading HTTPS certificate: open ...: permission denied"); the
// must* wrappers log that line and exit with status 1.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace tavro {

inline constexpr size_t systemKeySize = 96;
inline constexpr const char* systemKeyFile = "system-id.pem";
inline constexpr const char* httpsCertFile = "https-cert.pem";
inline constexpr const char* httpsKeyFile = "https-key.pem";

// Reads "system-id.pem" in `home`, or creates it with 96 random bytes.
Result<std::string> loadOrCreateSystemKey(const std::string& home);
std::string mustSystemKey(const std::string& home);

// The key's parts: bytes 0-31 authenticate (HMAC-SHA-256), 32-63 encrypt
// (AES-256) the cookie and bearer-token codecs.
inline std::string systemAuthKey(const std::string& key) { return key.substr(0, 32); }
inline std::string systemEncryptionKey(const std::string& key) { return key.substr(32, 32); }

// A certificate chain with its private key, ready for any TLS layer.
struct CertificatePair {
    std::string chainPEM;                // every certificate, leaf first, without PEM headers
    std::string keyPEM;                  // the private key block as found ("EC PRIVATE KEY", ...)
    std::vector<std::string> chainDER;   // DER of each certificate, leaf first
    std::string keyDER;
    const std::string& leafDER() const { return chainDER.front(); }
};

// Loads a pair from PEM files as TLS servers do: every CERTIFICATE block of
// the first file is the chain; the first private-key block of the second
// (RSA, ECDSA or Ed25519; PKCS #1, SEC 1 or PKCS #8) must match the leaf.
// A missing file gives an error that wraps errNotExist (common/oserror.hpp).
Result<CertificatePair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// Makes a self-signed ECDSA P-256 certificate for `host`, writes both files
// and loads them back. Errors: "generate key: ...", "create cert: ...",
// "save cert: ...", "save key: ..." or the load error.
Result<CertificatePair> newCertificate(const std::string& certFile, const std::string& keyFile,
                                       const std::string& host, const std::string& version);

// Loads the pair from `home`; when a file is missing logs "Creating a new
// HTTPS certificate" and makes a new one. Errors read "Loading HTTPS
// certificate: ..." or "Creating HTTPS certificate: ...".
Result<CertificatePair> getAPICertificate(const std::string& home, const std::string& version);
CertificatePair mustGetAPICertificate(const std::string& home, const std::string& version);

// The operating system's host name, or a fixed ".local" fallback.
std::string certificateHostName();

}  // namespace tavro
