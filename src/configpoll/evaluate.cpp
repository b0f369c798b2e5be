#include "configpoll/evaluate.hpp"

#include "common/format.hpp"
#include "common/json.hpp"
#include "configpoll/scriptengine.hpp"
#include "templating/engine.hpp"

namespace tavro::configpoll {

const Error errNoMatchingDevice = Error::sentinel("no matching device");

Result<Evaluation> evaluateTemplate(SafeDB& db, const Template& t) {
    auto tags = db.ListTemplateTags(t.ID);
    if (!tags) return fail(Error::wrap("listing template tags: " + tags.error().message(), tags.error()));

    std::vector<std::vector<Device>> candidates;
    for (const auto& tag : *tags) {
        if (auto ds = db.ListDevicesWithTag(tag)) candidates.push_back(std::move(*ds));
    }
    if (auto ds = db.ListDevices()) candidates.push_back(std::move(*ds));

    for (const auto& list : candidates) {
        for (const auto& d : list) {
            auto polled = db.GetDeviceConfig(d.DeviceID, "polled");
            if (!polled) continue;
            auto cfg = parseJSON(polled->Configuration.str());
            if (!cfg || !cfg->isObject()) continue;

            Evaluation ev;
            ev.deviceID = d.DeviceID;
            ev.key = t.Key;
            // Rendered on the configuration as polled (folders and devices as
            // lists); the apply below renders again on the keyed form.
            if (auto r = renderTemplate(t, *cfg, &db, d.DeviceID)) ev.rendered = std::move(*r);
            auto applied = applyTemplate(t, *cfg, &db, d.DeviceID, starlarkRunner(&db));
            if (applied.err) return fail(errorf("evaluating template: %w", applied.err));
            ev.configuration = std::move(applied.config);
            ev.debug = std::move(applied.debug);
            ev.keep = std::move(applied.keep);
            return ev;
        }
    }
    return fail(errNoMatchingDevice);
}

}  // namespace tavro::configpoll
