// HJSON reading, and writing what was read: the writer's output reads back
// to the same tree.
#include "common/hjson.hpp"
#include "common/json.hpp"
#include "support.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto v = parseHJSON(fuzz::asText(data, size));
    if (!v) return 0;
    std::string h = toHJSON(*v);
    auto back = parseHJSON(h);
    if (!back) fuzz::failed("written HJSON does not read back: " + back.error().message() + "\n" + h);
    // Numbers compare by value (-0 is written as 0, as the reference writer
    // does); not-finite numbers are written as null.
    if (!(*v == *back)) {
        auto a = toJSON(*v), b = toJSON(*back);
        fuzz::failed("HJSON does not read back to the same tree:\n" + (a ? *a : a.error().message()) + "\n" +
                     (b ? *b : b.error().message()) + "\n" + h);
    }
    return 0;
}
