// Every case of the reference table (template, output or error) through our
// engine with the table's data: device ID, current configuration, devices.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "templating/device_list.hpp"
#include "templating/engine.hpp"

using namespace tavro;

namespace {

// Runs a JSON Lines table against renderText. The first line holds the data shared by all cases,
// from which devicesFrom builds the device list; each further line holds a template with the exact
// output or error message expected. A mismatch is counted and reported without ending the loop, so
// one run shows them all, while a line that does not parse stops the test.
std::vector<Device> devicesFrom(const Value& list) {
    std::vector<Device> out;
    for (auto& d : list.asArray()) {
        Device dev;
        // Gives an empty string for a member that is missing or not a string.
        auto str = [&](const char* k) {
            const Value* v = d.find(k);
            return v && v->isString() ? v->asString() : std::string();
        };
        dev.DeviceID = str("DeviceID");
        dev.APIKey = str("APIKey");
        dev.APIPort = static_cast<int64_t>(d.find("APIPort")->toDouble());
        dev.APIAddress = str("APIAddress");
        dev.APIReverseHTTP = d.find("APIReverseHTTP")->asBool();
        dev.Label = str("Label");
        // Tags that are missing or null leave the list empty.
        if (const Value* t = d.find("Tags"); t && t->isArray())
            for (auto& x : t->asArray()) dev.Tags.push_back(x.asString());
        dev.CreatedAt = *parseRFC3339(str("CreatedAt"));
        dev.UpdatedAt = *parseRFC3339(str("UpdatedAt"));
        out.push_back(std::move(dev));
    }
    return out;
}

TEST(TemplateFixtures, MatchReference) {
    // TAVRO_FIXTURES is the directory of the table and has to be defined when this is compiled.
    std::ifstream in(std::string(TAVRO_FIXTURES) + "/tmpl_cases.jsonl");
    ASSERT_TRUE(in) << "fixture table missing";
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    auto header = parseJSON(line);
    ASSERT_TRUE(header) << header.error().message();
    std::string myID = header->find("myID")->asString();
    Value current = *header->find("current");
    DeviceList db(devicesFrom(*header->find("devices")));
    int n = 0, failed = 0;
    while (std::getline(in, line)) {
        auto c = parseJSON(line);
        ASSERT_TRUE(c) << c.error().message();
        ++n;
        const std::string& tpl = c->find("template")->asString();
        // Templates may change the configuration ("set"): each case gets a fresh copy.
        auto got = renderText(tpl, current.clone(), &db, myID);
        // The presence of "error" decides the kind of case; without it the line must have
        // "output".
        if (const Value* want = c->find("error")) {
            if (got) {
                ++failed;
                ADD_FAILURE() << "template " << tpl << "\nwant error: " << want->asString() << "\ngot output: " << *got;
            } else if (got.error().message() != want->asString()) {
                ++failed;
                ADD_FAILURE() << "template " << tpl << "\nwant error: " << want->asString() << "\ngot error:  " << got.error().message();
            }
        } else {
            const std::string& wantOut = c->find("output")->asString();
            if (!got) {
                ++failed;
                ADD_FAILURE() << "template " << tpl << "\nwant output: " << wantOut << "\ngot error: " << got.error().message();
            } else if (*got != wantOut) {
                ++failed;
                ADD_FAILURE() << "template " << tpl << "\nwant output: " << wantOut << "\ngot output:  " << *got;
            }
        }
    }
    // Without this minimum, a table cut off after its header would pass with no case run and no
    // failure counted.
    EXPECT_GE(n, 300);
    EXPECT_EQ(failed, 0);
}

}  // namespace
