// The dry run behind the template evaluation routes: picks an example device
// for a template and applies the template to that device's polled
// configuration.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/value.hpp"
#include "store/db.hpp"
#include "store/records.hpp"

namespace tavro::configpoll {

// "no matching device"
extern const Error errNoMatchingDevice;

struct Evaluation {
    std::string deviceID;
    Value configuration;             // the configuration after the template
    std::string key;                 // the template's key
    Value rendered;                  // the rendered body; null when rendering failed
    std::vector<std::string> debug;  // debug lines of "python" templates
    std::shared_ptr<void> keep;      // held while `configuration` is in use
};

// Candidates: the devices of each of the template's tags (in the database's
// tag order), then every device; the first with a polled configuration that
// is a JSON object is used. Runs user code: call it from the user-code pool.
Result<Evaluation> evaluateTemplate(SafeDB& db, const Template& t);

}  // namespace tavro::configpoll
