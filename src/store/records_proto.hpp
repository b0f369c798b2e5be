// Schema form of the records ("db.proto", proto3): scalar fields equal to
// zero are left out, instants are always written, fields in ascending number.
// Decoding skips unknown fields and reports malformed input with the texts
// "proto: integer overflow", "proto: negative length found during
// unmarshaling", "unexpected EOF", "proto: Template: wiretype end group for
// non-group", "proto: Template: illegal tag 0 (wire type 2)" and
// "proto: wrong wireType = 0 for field CreatedAt".
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/records.hpp"

namespace tavro {

template <class T>
std::string encodeProto(const T& v);

// Decodes into `out` (merging, as the schema rules say: repeated fields append).
template <class T>
Status decodeProto(std::string_view data, T& out);

}  // namespace tavro
