// JSON reading, and writing what was read: whatever is written reads back
// to the same tree.
#include "common/json.hpp"
#include "support.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::asText(data, size);
    // Each text is tried in both number modes, and a refusal in one does not skip the other.
    // Rereading uses the mode of the first reading.
    for (bool ints : {false, true}) {
        auto v = parseJSON(text, JsonReadOptions{.intNumbers = ints});
        if (!v) continue;
        auto w = toJSON(*v);
        fuzz::check(bool(w), "a parsed tree does not encode");
        auto back = parseJSON(*w, JsonReadOptions{.intNumbers = ints});
        fuzz::check(bool(back), "written JSON does not read back");
        // The second writing is indented, so both output layouts have to read back.
        auto w2 = toJSON(*back, JsonWriteOptions{.indent = "  "});
        fuzz::check(bool(w2), "a reread tree does not encode");
        auto again = parseJSON(*w2, JsonReadOptions{.intNumbers = ints});
        // Compares the second and third trees, not the first one.
        fuzz::check(again && *again == *back, "JSON does not read back to the same tree");
        (void)toConfigJSON(*v);
    }
    return 0;
}
