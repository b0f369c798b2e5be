#include "configpoll/evaluate.hpp"

#include <algorithm>
#include <optional>

#include "common/format.hpp"
#include "common/json.hpp"
#include "configpoll/scriptengine.hpp"
#include "templating/engine.hpp"

namespace tavro::configpoll {

const Error errNoMatchingDevice = Error::sentinel("no matching device");

Result<Evaluation> evaluateTemplate(SafeDB& db, const Template& t) {
    auto tags = db.ListTemplateTags(t.ID);
    if (!tags) return fail(Error::wrap("listing template tags: " + tags.error().message(), tags.error()));

    // The candidates of each list in device ID order. Only the IDs are
    // needed: the shared records are not copied (every device, for a fleet of
    // thousands, took longer than the evaluation), and every device is
    // listed only when no tagged device has a configuration.
    auto tryList = [&](std::vector<std::string> anyOf) -> std::optional<Result<Evaluation>> {
        auto listed = db.ListSharedDevices(anyOf);
        if (!listed) return std::nullopt;
        std::vector<const std::string*> ids;
        ids.reserve(listed->size());
        for (auto& sd : *listed) ids.push_back(&sd.record->DeviceID);
        std::sort(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        for (const std::string* id : ids) {
            auto polled = db.GetDeviceConfig(*id, "polled");
            if (!polled) continue;
            auto cfg = parseJSON(polled->Configuration.str());
            if (!cfg || !cfg->isObject()) continue;

            Evaluation ev;
            ev.deviceID = *id;
            ev.key = t.Key;
            // Rendered on the configuration as polled (folders and devices as
            // lists); the apply below renders again on the keyed form.
            if (auto r = renderTemplate(t, *cfg, &db, *id)) ev.rendered = std::move(*r);
            auto applied = applyTemplate(t, *cfg, &db, *id, starlarkRunner(&db));
            if (applied.err) return Result<Evaluation>(fail(errorf("evaluating template: %w", applied.err)));
            ev.configuration = std::move(applied.config);
            ev.debug = std::move(applied.debug);
            ev.keep = std::move(applied.keep);
            return Result<Evaluation>(std::move(ev));
        }
        return std::nullopt;
    };
    for (const auto& tag : *tags) {
        if (auto r = tryList({tag})) return std::move(*r);
    }
    if (auto r = tryList({})) return std::move(*r);
    return fail(errNoMatchingDevice);
}

}  // namespace tavro::configpoll
