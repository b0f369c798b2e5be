// A real OpenLDAP slapd for tests: a temporary database loaded from LDIF,
// plain LDAP (with StartTLS) and LDAPS on loopback ports, a certificate from
// the test's CA. The schema is the standard one plus an "sAMAccountName"
// attribute, so that directories shaped like Active Directory can be tried.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "spawn.hpp"
#include "tempdir.hpp"
#include "testca.hpp"

namespace tavro::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays zero in the zero-initialised address, so the kernel picks a free one at bind
    // and getsockname reads back which.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A completed TCP handshake is the whole check: no LDAP or TLS is spoken, so true means that
// something listens on the port, not that it answers requests.
inline bool canConnect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The constructor does all the work and throws nothing of its own when a step fails; ask ok()
// before using the addresses. The server runs as a child process until the destructor stops it.
class Slapd {
public:
    static constexpr const char* kBase = "dc=tavro,dc=test";
    // The one identity that the access rules below let read entries; tests search as this DN.
    static constexpr const char* kServiceDN = "cn=service,dc=tavro,dc=test";
    static constexpr const char* kServicePassword = "service-secret";

    // `entriesLDIF`: the entries below the base (the base entry itself is
    // added here), each with its DN under kBase.
    Slapd(TestCA& ca, const std::string& entriesLDIF) : dir_("tavro-slapd-") {
        auto cert = ca.issue("127.0.0.1", "IP:127.0.0.1");
        write("server.pem", cert.certPEM);
        write("server.key", cert.keyPEM);
        write("ca.pem", ca.certPEM());
        // The mdb backend does not create its directory, so it has to exist before slapadd runs.
        std::filesystem::create_directories(dir_.file("db"));
        // Both slapadd and slapd read this file. Order matters in it: the attribute type precedes
        // the object class that uses it, and back_mdb is loaded before the database line. An entry
        // needs the auxiliary class testAccount to carry sAMAccountName. slapd applies the first
        // access rule that matches, so passwords serve for binding alone and can't be read even by
        // the service account.
        write("slapd.conf",
              "include /etc/ldap/schema/core.schema\n"
              "include /etc/ldap/schema/cosine.schema\n"
              "include /etc/ldap/schema/inetorgperson.schema\n"
              "attributetype ( 1.2.840.113556.1.4.221 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch\n"
              "  SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
              "objectclass ( 1.3.6.1.4.1.4203.666.11.9.1 NAME 'testAccount' SUP top AUXILIARY MAY sAMAccountName )\n"
              "pidfile " + dir_.file("slapd.pid") + "\n"
              "modulepath /usr/lib/ldap\n"
              "moduleload back_mdb\n"
              "TLSCertificateFile " + dir_.file("server.pem") + "\n"
              "TLSCertificateKeyFile " + dir_.file("server.key") + "\n"
              "database mdb\n"
              "maxsize 16777216\n"
              "suffix \"" + std::string(kBase) + "\"\n"
              "rootdn \"cn=admin," + std::string(kBase) + "\"\n"
              "directory " + dir_.file("db") + "\n"
              "access to attrs=userPassword by anonymous auth by * none\n"
              "access to * by dn.exact=\"" + std::string(kServiceDN) + "\" read by * none\n");
        // A blank line ends each LDIF record, so entriesLDIF starts a fresh one. The base comes
        // first because parents must exist before their children.
        write("data.ldif", "dn: " + std::string(kBase) + "\nobjectClass: dcObject\nobjectClass: organization\ndc: tavro\no: Tavro test\n\n"
                           "dn: " + std::string(kServiceDN) + "\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
                           "cn: service\nuserPassword: " + kServicePassword + "\n\n" + entriesLDIF);
        // The database is filled offline, before the server opens it. On failure no server is
        // started and both ports stay 0.
        ok_ = run({"/usr/sbin/slapadd", "-q", "-f", dir_.file("slapd.conf"), "-l", dir_.file("data.ldif")}) == 0;
        if (!ok_) return;
        ldapPort_ = freeLoopbackPort();
        ldapsPort_ = freeLoopbackPort();
        std::string urls = "ldap://127.0.0.1:" + std::to_string(ldapPort_) + "/ ldaps://127.0.0.1:" + std::to_string(ldapsPort_) + "/";
        // With -d slapd stays in the foreground instead of detaching, so pid_ is the server itself
        // and can be polled, signalled and reaped.
        pid_ = spawnProcess("/usr/sbin/slapd", {"-d", "0", "-f", dir_.file("slapd.conf"), "-h", urls}, {.out = dir_.file("slapd.log")});
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end && !(canConnect(ldapPort_) && canConnect(ldapsPort_))) {
            // WNOHANG gives 0 while the child runs. Anything else ends the wait early, and pid_ is
            // reset so that the destructor does not signal a process already reaped.
            if (waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Checked afresh, since the loop also ends at the 30 s limit. In that case pid_ is kept
        // and the destructor still stops the server.
        ok_ = pid_ > 0 && canConnect(ldapPort_) && canConnect(ldapsPort_);
    }
    ~Slapd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Waiting here means the server has exited before dir_, which holds its database, is
            // destroyed.
            waitpid(pid_, nullptr, 0);
        }
    }
    Slapd(const Slapd&) = delete;
    Slapd& operator=(const Slapd&) = delete;

    bool ok() const { return ok_; }
    std::string ldap() const { return "127.0.0.1:" + std::to_string(ldapPort_); }
    std::string ldaps() const { return "127.0.0.1:" + std::to_string(ldapsPort_); }
    std::string caFile() const { return dir_.file("ca.pem"); }
    std::string log() const {
        std::ifstream in(dir_.file("slapd.log"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    // The temporary stream closes at the end of the statement, so the file is flushed before a
    // program is started on it.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_.file(name)) << text; }
    int run(std::vector<std::string> argv) {
        std::string prog = argv.front();
        argv.erase(argv.begin());
        pid_t p = spawnProcess(prog, argv, {.out = dir_.file("tool.log")});
        int status = -1;
        if (p > 0) waitpid(p, &status, 0);
        // Gives the exit code, or -1 when the program did not start or was ended by a signal.
        return p > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempDir dir_;
    bool ok_ = false;
    pid_t pid_ = -1;
    uint16_t ldapPort_ = 0, ldapsPort_ = 0;
};

}  // namespace tavro::testing
