// PEM blocks: "-----BEGIN TYPE-----", optional "Key: value" headers and a
// blank line, base64 lines of 64 characters, "-----END TYPE-----".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::pem {

struct Block {
    std::string type;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string bytes;
};

// Encodes with the headers in the order given.
std::string encode(const Block& b);

// Decodes the first well-formed block in `data`; `rest` receives what follows
// it (or the whole input when there is none).
std::optional<Block> decode(std::string_view data, std::string_view* rest = nullptr);

std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text);  // ignores whitespace

}  // namespace tavro::pem
