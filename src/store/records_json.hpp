// JSON form of the records: fields in table order, "omitempty" keys left out
// when empty, instants as RFC 3339 text. Reading matches keys exactly first,
// then without regard to letter case, and ignores unknown keys; a value of the
// wrong kind or out of range for its field is an error in the form
// "json: cannot unmarshal number 3000000000 into Go struct field
// DeviceStatus.goRoutines of type int32".
//
// Instantiated for every record type, for std::vector and
// std::map<std::string, ...> of records, and for std::vector<std::string>,
// std::map<std::string, std::vector<FolderError>> and
// std::map<std::string, std::map<std::string, int64_t>>.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/value.hpp"
#include "store/records.hpp"

namespace tavro {

// Appends the JSON form of `v` as the writer's next value.
template <class T>
void writeRecordJSON(JsonWriter& w, const T& v);

// The compact JSON form ("<", ">" and "&" escaped).
template <class T>
std::string recordJSON(const T& v);

// Decodes a parsed value into `out` (fields absent from the input keep their
// value). Strings are moved out of `v`.
template <class T>
Status readRecordJSON(Value& v, T& out);

// Parses JSON text into a record.
template <class T>
Result<T> parseRecordJSON(std::string_view text);

// How each field of a record is written as JSON: its key, and whether an
// empty value is left out ("omitempty"), by field name ("DeviceID").
struct JsonFieldRule {
    std::string_view field;
    std::string_view key;
    bool omitempty;
};
template <class T>
std::vector<JsonFieldRule> recordJSONFields();

}  // namespace tavro
