// The text-template language through the engine: the first line of the
// input is the key path, the rest the template body rendered against a
// small configuration and set at that path ("set" operation), or, with a
// leading "!", the body alone rendered to text.
#include <algorithm>

#include "config.hpp"
#include "templating/engine.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setRunLimits(RunLimits{.maxMemory = int64_t(64) << 20, .maxCPU = std::chrono::seconds(2), .maxOutput = size_t(1) << 20});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::asText(data, size);
    static const Value config = fuzz::smallConfiguration();
    tmpl::Limits limits{.maxOutput = 0, .maxSteps = 200'000};
    if (text.starts_with("!")) {
        (void)renderText(text.substr(1), config.clone(), &fuzz::deviceList(), fuzz::kDeviceA, limits);
        return 0;
    }
    size_t nl = std::min(text.find('\n'), text.size());
    Template t;
    t.Key = std::string(text.substr(0, nl));
    t.Op = "set";
    t.Template = std::string(text.substr(std::min(nl + 1, text.size())));
    auto r = applyTemplate(t, config.clone(), &fuzz::deviceList(), fuzz::kDeviceA, {});
    if (!r.err) (void)toConfigJSON(r.config);
    return 0;
}
