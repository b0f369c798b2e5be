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
    // does); not-finite numbers are written as null; texts that are not
    // UTF-8 come back with U+FFFD, as from the reference: from the second
    // reading on, the tree stays the same.
    std::string h2 = toHJSON(*back);
    auto again = parseHJSON(h2);
    if (!again) fuzz::failed("rewritten HJSON does not read back: " + again.error().message() + "\n" + h2);
    if (!(*again == *back)) {
        auto a = toJSON(*back), b = toJSON(*again);
        fuzz::failed("HJSON does not read back to the same tree:\n" + (a ? *a : a.error().message()) + "\n" +
                     (b ? *b : b.error().message()) + "\n" + h2);
    }
    return 0;
}
