// Scripts ("python" templates): the input is a Starlark program run as the
// template engine runs it (parse, resolve, execute) against a small
// configuration, with the bridge's host values and functions (cfg, myID, db,
// debug, pick_one, string_dict), under tight run limits.
#include "bridge/veltra.hpp"
#include "config.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Value config = fuzz::smallConfiguration();
    starlark::Options opts = bridge::defaultRunOptions();
    opts.maxBytes = int64_t(64) << 20;
    opts.maxCPU = std::chrono::seconds(2);
    auto r = bridge::applyVeltra(std::string(fuzz::asText(data, size)), config.clone(), &fuzz::deviceDB(), fuzz::kDeviceA,
                                 opts, size_t(1) << 20);
    if (!r.err) {
        auto j = toConfigJSON(r.cfg);
        (void)j;
    }
    return 0;
}
