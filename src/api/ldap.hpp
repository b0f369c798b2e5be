// Users kept in an LDAP directory (Active Directory and the like): a login
// binds with a service account, searches the user's entry and binds again as
// that entry with the given password. Users seen in successful logins are
// remembered in memory, so that sessions and bearer tokens find them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace tavro {

struct LDAPSettings {
    std::vector<std::string> servers;  // host:port, tried in order
    std::string bindUser;              // user ID or DN of the service account
    std::string bindPassword;
    bool tls = false;       // LDAPS from the start
    bool startTLS = false;  // upgrade a plain connection
    std::string searchBaseDN;
    std::string searchPattern = "(|(sAMAccountName=%s)(mail=%s))";  // "%s": the user ID
    // Seconds for a whole log-in: connecting (every server tried) and each
    // request and its answer share them; then the log-in fails with
    // "Timed out".
    int timeoutSeconds = 10;
    std::function<void(std::string_view)> log;  // empty: the process log
};

// Blocks on the directory: call it off the I/O threads (AuthIsExternal says so).
class LDAPAuth : public Auther {
public:
    explicit LDAPAuth(LDAPSettings s);

    bool AuthIsExternal() override { return true; }
    // Binds as the entry found for `userID`; on success the user is cached
    // under `userID` and under the user ID of the record made from the entry.
    Status Authenticate(std::string_view userID, std::string_view password) override;
    // The cached user; "not found" before their first login in this process.
    Result<User> GetUser(std::string_view userID) override;
    // Password reset is not offered: "not implemented".
    Result<User> GetUserByEmail(std::string_view email) override;
    Result<std::string> NewResetToken(std::string_view userID) override;
    Result<std::string> CheckResetToken(std::string_view token) override;

private:
    void logf(const std::string& line) const;

    LDAPSettings s_;
    std::mutex mu_;
    std::map<std::string, User, std::less<>> cache_;
};

// `value` escaped for an LDAP search filter: "*", "(", ")", "\" and NUL as
// "\2a", "\28", "\29", "\5c" and "\00".
std::string escapeLDAPFilter(std::string_view value);

}  // namespace tavro
