// The Starlark environment of "python" templates: the predeclared names a
// script sees (cfg, myID, db, debug, pick_one, string_dict) and how a run is
// started and read back.
#pragma once

#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "common/error.hpp"
#include "common/value.hpp"
#include "starlark/starlark.hpp"
#include "store/db.hpp"

namespace tavro::bridge {

// Bounds applied to every run of applyVeltra.
starlark::Options defaultRunOptions();

// Executes `script` as module "eval.sky" with the predeclared host values and
// converts the resulting globals back to host values (within the run's
// budget: the one in force, else one from `opts`).
Result<std::vector<std::pair<std::string, Host>>> Eval(const std::string& script,
                                                       const std::vector<std::pair<std::string, Host>>& predeclared,
                                                       const starlark::Options& opts = defaultRunOptions());

struct VeltraResult {
    Value cfg;                        // the configuration passed in, as changed; null on failure
    std::vector<std::string> debug;   // debug lines, also on failure
    Error err;
    // Kept while `cfg` is in use: dropping it frees the cycles the script
    // may have made (see Links).
    std::shared_ptr<Links> links;
};

// Runs a template script over `cfg` (changed in place) for device `deviceID`:
// one run within the memory and CPU time of `opts` (converting the values in
// and out included), its debug lines and print() output together at most
// `maxOutput` bytes.
VeltraResult applyVeltra(const std::string& script, Value cfg, SafeDB* db, const std::string& deviceID,
                         const starlark::Options& opts = defaultRunOptions(), size_t maxOutput = size_t(16) << 20);

// |FNV-1 64 of the device ID| as a signed number; 42 when that is zero.
int64_t pickValue(const std::string& deviceID);

// Host records of the database's record types.
Host deviceHost(const Device& d);
Host templateHost(const Template& t);

}  // namespace tavro::bridge
