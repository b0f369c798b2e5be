// JSON forms of the records as the REST front writes and reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/value.hpp"
#include "store/records.hpp"

namespace tavro::api {

void writeJSON(JsonWriter& w, const Device& v);
void writeJSON(JsonWriter& w, const Template& v);
void writeJSON(JsonWriter& w, const Permissions& v);
void writeJSON(JsonWriter& w, const User& v);
void writeJSON(JsonWriter& w, const DeviceStatus& v);
void writeJSON(JsonWriter& w, const DeviceVersion& v);
void writeJSON(JsonWriter& w, const DeviceError& v);
void writeJSON(JsonWriter& w, const DeviceFolderSummary& v);
void writeJSON(JsonWriter& w, const FolderLabel& v);
void writeJSON(JsonWriter& w, const DeviceConfiguration& v);
inline void writeJSON(JsonWriter& w, const std::string& v) { w.string(v); }

// A list; an empty one is written as null when `nullWhenEmpty`.
template <class T>
void writeList(JsonWriter& w, const std::vector<T>& list, bool nullWhenEmpty) {
    if (list.empty() && nullWhenEmpty) {
        w.null();
        return;
    }
    w.beginArray();
    for (auto& e : list) writeJSON(w, e);
    w.endArray();
}

// Reading: keys match exactly first, then without regard to case; unknown
// keys and nulls are ignored; a wrong type is an error in the decoder's words.
class ObjectReader {
public:
    ObjectReader(const Value& obj, std::string typeName) : obj_(obj), type_(std::move(typeName)) {}
    const Value* field(std::string_view key) const;
    Status str(std::string_view key, std::string& out) const;
    Status integer(std::string_view key, int64_t& out, int bits = 64) const;
    Status boolean(std::string_view key, bool& out) const;
    Status strings(std::string_view key, std::vector<std::string>& out) const;
    Status time(std::string_view key, Time& out) const;
    Error typeError(std::string_view key, const Value& v, std::string_view want) const;

private:
    const Value& obj_;
    std::string type_;
};

// Parses a request body that must be a JSON object.
Result<Value> parseBodyObject(std::string_view body, std::string_view typeName);

Result<Device> decodeDevice(std::string_view body);
Result<Template> decodeTemplate(std::string_view body);
Result<FolderLabel> decodeFolderLabel(std::string_view body);
Status readPermissions(const Value& v, Permissions& out);

}  // namespace tavro::api
