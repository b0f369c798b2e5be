#include <gtest/gtest.h>

#include "common/deviceid.hpp"

using namespace tavro;

TEST(DeviceID, EncodesAndParsesWithLuhnCheck) {
    DeviceDigest d{};
    EXPECT_EQ(deviceIDFromDigest(d), "");
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 + 1);
    std::string id = deviceIDFromDigest(d);
    ASSERT_EQ(id.size(), 63u);
    for (int g = 1; g < 8; ++g) EXPECT_EQ(id[g * 8 - 1], '-');
    auto back = parseDeviceID(id);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, d);
    // Lower case and no dashes parse too.
    std::string loose;
    for (char c : id)
        if (c != '-') loose.push_back(static_cast<char>(std::tolower(c)));
    EXPECT_TRUE(parseDeviceID(loose).has_value());
    // A changed check character or data character is refused.
    std::string bad = id;
    bad[0] = bad[0] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(parseDeviceID(bad).has_value());
    EXPECT_FALSE(parseDeviceID(id.substr(0, 62)).has_value());
}

TEST(DeviceID, KnownSyncthingID) {
    // The digest behind a well-known Syncthing ID round-trips to the same text.
    const std::string known = "P56IOI7-MZJNU2Y-IQGDREY-DM2MGTI-MGL3BXN-PQ6W5BM-TBBZ4TJ-XZWICQ2";
    auto d = parseDeviceID(known);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(deviceIDFromDigest(*d), known);
}
