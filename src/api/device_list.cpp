#include "api/device_list.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "api/jsonhandler.hpp"
#include "api/rest_json.hpp"
#include "api/secrets.hpp"

namespace tavro::api {

namespace {

// A device as the writer puts it inside the answer's list: after "[", a
// newline and one indentation, with its own lines indented one level deeper.
std::string encodeElement(const Device& record, const std::vector<std::string>& tags, bool withKey) {
    Device d = record;
    d.Tags = tags;
    JsonWriter w{std::string(kAnswerIndent)};
    w.beginArray();
    size_t head = w.str().size() + 1 + kAnswerIndent.size();
    if (withKey) writeJSON(w, d);
    else writeDeviceWithoutKey(w, d);
    return w.buffer().substr(head);
}

}  // namespace

std::string DeviceListEncoder::encode(const std::vector<SharedDevice>& devices) {
    std::vector<std::pair<std::string_view, const SharedDevice*>> order;
    order.reserve(devices.size());
    for (auto& sd : devices) {
        const Device& d = *sd.record;
        order.emplace_back(d.Label.empty() ? std::string_view(d.DeviceID) : std::string_view(d.Label), &sd);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second->record->DeviceID < b.second->record->DeviceID;
    });

    std::lock_guard lock(mu_);
    std::vector<const std::string*> parts;
    parts.reserve(order.size());
    size_t size = 2;
    for (auto& [key, sd] : order) {
        // Map nodes stay where they are as the map grows, so the pointers
        // taken here hold until the sweep below.
        Element& e = elements_[sd->record.get()];
        if (!e.record || e.tags != sd->tags) {
            e.json = encodeElement(*sd->record, sd->tags, withKeys_);
            e.record = sd->record;
            e.tags = sd->tags;
            ++missesSinceSweep_;
        }
        parts.push_back(&e.json);
        size += e.json.size() + 2 + kAnswerIndent.size();
    }
    JsonWriter w{std::string(kAnswerIndent)};
    w.buffer().reserve(size);
    w.beginArray();
    for (auto* p : parts) w.raw(*p);
    w.endArray();

    // Forget records that are gone: one that nobody else holds any more is
    // no longer in the store (its device changed or was deleted). Swept after
    // as many new encodings as half the kept ones, so the sweep costs little
    // per encoding.
    if (missesSinceSweep_ > elements_.size() / 2) {
        std::erase_if(elements_, [](const auto& kv) { return kv.second.record.use_count() == 1; });
        missesSinceSweep_ = 0;
    }
    return w.take();
}

size_t DeviceListEncoder::kept() {
    std::lock_guard lock(mu_);
    return elements_.size();
}

}  // namespace tavro::api
