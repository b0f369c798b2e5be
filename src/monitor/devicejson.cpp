#include "monitor/devicejson.hpp"

#include "common/json.hpp"
#include "store/codec.hpp"
#include "store/record_tables.hpp"

namespace tavro::monitor {

namespace {

struct FolderSummaryEvent {
    std::string Folder;
    DeviceFolderSummary Summary;
};

struct DiscoveryAnswer {
    std::vector<std::string> Addresses;
};

}  // namespace

}  // namespace tavro::monitor

namespace tavro::codec {

// clang-format off
template <> struct Rec<monitor::DeviceEvent> {
    using E = monitor::DeviceEvent;
    static constexpr std::string_view name = "event";
    static const std::vector<Field<E>>& fields() {
        static const std::vector<Field<E>> f{
            fld<&E::Device>("device", false, 0, "Device"),
            fld<&E::ID>("id", false, 0, "ID"),
            fld<&E::Type>("type", false, 0, "Type"),
            fld<&E::Time>("time", false, 0, "Time"),
            fld<&E::Data>("data", false, 0, "Data"),
        };
        return f;
    }
};

template <> struct Rec<monitor::FolderSummaryEvent> {
    using E = monitor::FolderSummaryEvent;
    static constexpr std::string_view name = "folderSummaryEvent";
    static const std::vector<Field<E>>& fields() {
        static const std::vector<Field<E>> f{
            fld<&E::Folder>("folder", false, 0, "Folder"),
            fld<&E::Summary>("summary", false, 0, "Summary"),
        };
        return f;
    }
};

template <> struct Rec<monitor::DiscoveryAnswer> {
    using E = monitor::DiscoveryAnswer;
    static constexpr std::string_view name = "discoveryAnswer";
    static const std::vector<Field<E>>& fields() {
        static const std::vector<Field<E>> f{
            fld<&E::Addresses>("addresses", false, 0, "Addresses"),
        };
        return f;
    }
};
// clang-format on

}  // namespace tavro::codec

namespace tavro::monitor {

namespace {

// Parses `json` and decodes it into `out`.
template <class T>
Status decodeText(std::string_view json, T& out) {
    auto v = parseJSON(json, JsonReadOptions{.intNumbers = true});
    if (!v) return fail(v.error());
    codec::Ctx top;
    return codec::jread(out, *v, top);
}

// Decodes a payload kept as parsed (from a deep copy: decoding takes strings
// out of the tree, and copies of a Value share it).
template <class T>
Status decodeValue(const Value& data, T& out) {
    Value v = data.clone();
    codec::Ctx top;
    return codec::jread(out, v, top);
}

// The event's "data" text from the event's text (the last member named
// exactly so, as decoding takes the last of repeated keys).
void keepPayloadText(std::string_view eventJSON, DeviceEvent& event) {
    auto members = rawObjectMembers(eventJSON);
    if (!members) return;
    for (auto it = members->rbegin(); it != members->rend(); ++it) {
        if (it->key == "data") {
            event.DataText = compactJSON(it->value);
            return;
        }
    }
}

}  // namespace

// An answer of many events is decoded one event at a time: the tree of one
// event is all that is held beside the records, not the tree of the whole
// answer (several times the answer's size) as well.
Status decodeEvents(std::string_view json, std::vector<DeviceEvent>& out) {
    auto elements = rawArrayElements(json);
    if (!elements) {
        // Not an array, or a broken one: the whole text decoded says why.
        std::vector<DeviceEvent> events;
        if (auto st = decodeText(json, events); !st) return st;
        out.insert(out.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
        return {};
    }
    std::vector<DeviceEvent> events;
    events.reserve(elements->size());
    for (std::string_view el : *elements) {
        DeviceEvent e;
        if (auto st = decodeText(el, e); !st) return st;
        keepPayloadText(el, e);
        events.push_back(std::move(e));
    }
    out.insert(out.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    return {};
}

Status decodeFolderSummaryEvent(const Value& data, std::string& folder, DeviceFolderSummary& summary) {
    FolderSummaryEvent e;
    if (auto st = decodeValue(data, e); !st) return st;
    folder = std::move(e.Folder);
    summary = std::move(e.Summary);
    return {};
}

Status decodeDeviceFolderErrors(const Value& data, DeviceFolderErrors& out) { return decodeValue(data, out); }

Status decodeDiscoveryAnswer(std::string_view json, std::vector<std::string>& addresses) {
    DiscoveryAnswer a;
    if (auto st = decodeText(json, a); !st) return st;
    addresses.insert(addresses.end(), a.Addresses.begin(), a.Addresses.end());
    return {};
}

}  // namespace tavro::monitor
