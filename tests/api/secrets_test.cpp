// What users who may not edit devices read of a device and its
// configurations: the same answers with the credentials taken out.
#include <gtest/gtest.h>

#include "api/jsonhandler.hpp"
#include "api/rest_json.hpp"
#include "api/secrets.hpp"
#include "common/json.hpp"

namespace tavro::testing {
namespace {

using api::kMaskedSecret;

Value parsed(std::string_view text) {
    auto v = parseJSON(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

// Every credential Syncthing keeps in its configuration, wherever it keeps
// it, is replaced; an unset one stays visibly unset; nothing else changes.
TEST(Secrets, ConfigurationCredentialsAreMaskedWhereSyncthingKeepsThem) {
    struct Case {
        const char* what;
        std::string in, want;
    } cases[] = {
        {"GUI key and password hash; the user name and address stay",
         R"({"gui":{"apiKey":"k1","password":"$2a$10$abc","user":"admin","address":"127.0.0.1:8384","enabled":true}})",
         R"({"gui":{"apiKey":"********","password":"********","user":"admin","address":"127.0.0.1:8384","enabled":true}})"},
        {"secrets not set stay empty", R"({"gui":{"apiKey":"","password":""}})", R"({"gui":{"apiKey":"","password":""}})"},
        {"keys in another letter case, as Syncthing would read them", R"({"GUI":{"APIKey":"k1","Password":"p"}})",
         R"({"GUI":{"APIKey":"********","Password":"********"}})"},
        {"a secret that is not text", R"({"gui":{"password":12345,"apiKey":null}})", R"({"gui":{"password":"********","apiKey":null}})"},
        {"folder passwords of untrusted devices",
         R"({"folders":[{"id":"f","devices":[{"deviceID":"A","encryptionPassword":"pw1"},{"deviceID":"B","encryptionPassword":""}]}]})",
         R"({"folders":[{"id":"f","devices":[{"deviceID":"A","encryptionPassword":"********"},{"deviceID":"B","encryptionPassword":""}]}]})"},
        {"folders and their devices keyed by ID, as templates see them",
         R"({"folders":{"f":{"devices":{"A":{"encryptionPassword":"pw1"}}}}})",
         R"({"folders":{"f":{"devices":{"A":{"encryptionPassword":"********"}}}}})"},
        {"relay tokens in listen addresses; other parameters and addresses stay",
         R"({"options":{"listenAddresses":["default","tcp://0.0.0.0:22000","relay://r.example:22067/?id=ABC&token=t0p&pingInterval=1m","relay://r/?token=","relay://r/?Token=x"]}})",
         R"({"options":{"listenAddresses":["default","tcp://0.0.0.0:22000","relay://r.example:22067/?id=ABC&token=********&pingInterval=1m","relay://r/?token=","relay://r/?Token=********"]}})"},
        {"relay tokens in device addresses",
         R"({"devices":[{"deviceID":"A","addresses":["dynamic","relay://r:22067/?token=t1"]},{"deviceID":"B"}]})",
         R"({"devices":[{"deviceID":"A","addresses":["dynamic","relay://r:22067/?token=********"]},{"deviceID":"B"}]})"},
        {"the defaults for new folders and devices",
         R"({"defaults":{"folder":{"devices":[{"deviceID":"A","encryptionPassword":"pw2"}]},"device":{"addresses":["relay://r/?token=t2"]}}})",
         R"({"defaults":{"folder":{"devices":[{"deviceID":"A","encryptionPassword":"********"}]},"device":{"addresses":["relay://r/?token=********"]}}})"},
        {"no credential: nothing changes",
         R"({"version":37,"ldap":{"address":"ldap:389","bindDN":"cn=%s"},"options":{"urUniqueID":"u","stunServers":["default"]},"gui":"odd","folders":7})",
         R"({"version":37,"ldap":{"address":"ldap:389","bindDN":"cn=%s"},"options":{"urUniqueID":"u","stunServers":["default"]},"gui":"odd","folders":7})"},
    };
    for (auto& c : cases) {
        Value cfg = parsed(c.in);
        api::maskConfigSecrets(cfg);
        EXPECT_EQ(cfg, parsed(c.want)) << c.what << ": " << toConfigJSON(cfg).value_or("?");
    }
}

// A stored configuration as such a user reads it: the stored text with
// the secrets replaced, in the same form; the rest of the record as stored.
TEST(Secrets, StoredConfigurationRecordIsMaskedInItsOwnForm) {
    Value cfg = parsed(R"({"gui":{"apiKey":"the-key","theme":"dark"},"options":{"urAccepted":-1,"maxSendKbps":1.5}})");
    DeviceConfiguration c;
    c.Device = "DEV";
    c.Stage = "pushed";
    c.Configuration = toConfigJSON(cfg).value();
    c.Hash = "h";
    c.UpdatedAt = Time::fromUnix(1700000000);
    std::string stored = c.Configuration.str();

    auto m = api::maskedConfiguration(c);
    std::string want = stored;
    want.replace(want.find("the-key"), 7, kMaskedSecret);
    EXPECT_EQ(m.Configuration.str(), want);
    EXPECT_EQ(m.Device, c.Device);
    EXPECT_EQ(m.Stage, c.Stage);
    EXPECT_EQ(m.Hash, c.Hash);
    EXPECT_EQ(m.UpdatedAt, c.UpdatedAt);

    // Text that cannot be read cannot be checked: none of it is shown.
    struct Case {
        std::string stored, shown;
    } odd[] = {
        {R"({"gui":{"apiKey":"the-key")", std::string(kMaskedSecret)},
        {R"(["the-key"])", std::string(kMaskedSecret)},
        {R"("the-key")", std::string(kMaskedSecret)},
        {"null", "null"},
    };
    for (auto& o : odd) {
        c.Configuration = o.stored;
        EXPECT_EQ(api::maskedConfiguration(c).Configuration.str(), o.shown) << o.stored;
    }
}

// The record without the key is the editor's record with "apiKey" exchanged
// for "apiKeySet" (or left out when no key is stored), members otherwise in
// the same order and form: what the GUI and the client read stays the same.
TEST(Secrets, DeviceWithoutKeyIsTheRecordWithTheKeyExchanged) {
    Device full;
    full.DeviceID = "DEV-A";
    full.APIKey = "k<e>y \"1\"";
    full.APIPort = 8384;
    full.APIAddress = "192.0.2.1";
    full.APIReverseHTTP = true;
    full.Label = "lab & co";
    full.Tags = {"a", "b"};
    full.CreatedAt = Time::fromUnix(1600000000);
    full.UpdatedAt = Time::fromUnix(1700000000);
    Device bare;
    bare.DeviceID = "DEV-B";
    Device keyOnly = bare;
    keyOnly.APIKey = "k";

    for (const Device& d : {full, bare, keyOnly}) {
        JsonWriter withKey, without;
        api::writeJSON(withKey, d);
        api::writeDeviceWithoutKey(without, d);
        // The "apiKey" member as the writer puts it; the port always follows.
        JsonWriter key;
        key.beginObject();
        key.key("apiKey");
        key.string(d.APIKey);
        key.endObject();
        std::string member = key.str().substr(1, key.str().size() - 2) + ",";
        std::string want = withKey.str();
        size_t at = want.find(member);
        ASSERT_NE(at, std::string::npos) << want;
        want.replace(at, member.size(), d.APIKey.empty() ? "" : "\"apiKeySet\":true,");
        EXPECT_EQ(without.str(), want) << d.DeviceID;
    }
}

}  // namespace
}  // namespace tavro::testing
