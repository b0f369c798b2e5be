// The device list kept encoded per device must always read exactly as the
// list encoded afresh from copies of the records.
#include <algorithm>
#include <random>

#include "api/device_list.hpp"
#include "api/jsonhandler.hpp"
#include "api/rest_json.hpp"
#include "fixture.hpp"

namespace tavro::testing {
namespace {

std::string freshList(DB& db, const std::vector<std::string>& anyOf) {
    std::vector<Device> list;
    if (anyOf.empty()) {
        list = db.ListDevices().value();
    } else {
        std::set<std::string> seen;
        for (auto& tag : anyOf) {
            auto tagged = db.ListDevicesWithTag(tag).value();
            for (auto& d : tagged)
                if (seen.insert(d.DeviceID).second) list.push_back(d);
        }
        std::sort(list.begin(), list.end(), [](const Device& a, const Device& b) { return a.DeviceID < b.DeviceID; });
    }
    std::stable_sort(list.begin(), list.end(), [](const Device& a, const Device& b) {
        return (a.Label.empty() ? a.DeviceID : a.Label) < (b.Label.empty() ? b.DeviceID : b.Label);
    });
    JsonWriter w{std::string(api::kAnswerIndent)};
    api::writeList(w, list, false);
    return w.take();
}

// Random changes of every kind, with labels that tie, empty labels that sort
// by device ID, and lists filtered by any set of tags; checked after each
// change. Run on the real database and on a store that hands out copies.
TEST(DeviceListEncoder, AlwaysReadsAsAFreshEncoding) {
    std::shared_ptr<DB> stores[] = {newTestDB(), std::make_shared<FakeDB>()};
    const std::vector<std::string> ids = {"dev-a", "dev-b", "DEV-C", "dev-d", "0dev-e", "dev-f", "dev-g", "zz-dev-h"};
    const std::vector<std::string> labels = {"", "", "beta", "beta", "alpha", "Gamma", "dev-b", "with \"quotes\" <&>"};
    const std::vector<std::string> tags = {"t1", "t2", "t3 spaced"};
    for (auto& db : stores) {
        std::mt19937 rng(11);
        api::DeviceListEncoder enc;
        auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
        for (int step = 0; step < 600; ++step) {
            std::string what;
            switch (rng() % 6) {
                case 0:
                case 1: {
                    Device d;
                    d.DeviceID = pick(ids);
                    d.Label = pick(labels);
                    d.APIPort = rng() % 3;
                    d.APIAddress = rng() % 2 ? "" : "127.0.0.1";
                    ASSERT_TRUE(db->SetDevice(d));
                    what = "set " + d.DeviceID + " label " + d.Label;
                    break;
                }
                case 2:
                    what = "tag";
                    (void)db->SetDeviceTag(pick(ids), pick(tags));
                    break;
                case 3:
                    what = "untag";
                    (void)db->DeleteDeviceTag(pick(ids), pick(tags));
                    break;
                case 4:
                    what = "delete device";
                    (void)db->DeleteDevice(pick(ids));
                    break;
                case 5:
                    what = rng() % 4 ? "nothing" : "delete tag";
                    if (what != "nothing") (void)db->DeleteTag(pick(tags));
                    break;
            }
            std::vector<std::string> filter;
            for (auto& t : tags)
                if (rng() % 3 == 0) filter.push_back(t);
            if (rng() % 5 == 0) filter.push_back("nobody's tag");
            auto shared = db->ListSharedDevices(filter);
            ASSERT_TRUE(shared);
            ASSERT_EQ(enc.encode(*shared), freshList(*db, filter)) << "step " << step << ": " << what;
        }
        // What is kept is swept of records that are gone: at most the live
        // devices and half as many again.
        EXPECT_LE(enc.kept(), ids.size() * 3 / 2 + 2);
    }
}

}  // namespace
}  // namespace tavro::testing
