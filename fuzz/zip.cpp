// The archive reader: the input is the file the archive is found at the end
// of; every name it lists is read.
#include <functional>

#include "support.hpp"
#include "ziptree/ziptree.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchRemover rm{fuzz::scratchPath(".zip")};
    fuzz::writeFile(rm.path, fuzz::asText(data, size));
    auto fs = ziptree::open(rm.path);
    if (!fs) return 0;
    int budget = 200;
    std::function<void(const std::string&, int)> walk = [&](const std::string& dir, int depth) {
        auto entries = (*fs)->ReadDir(dir);
        if (!entries || depth > 20) return;
        for (auto& e : *entries) {
            if (--budget < 0) return;
            std::string name = dir.empty() ? e.name : dir + "/" + e.name;
            (void)(*fs)->Stat(name);
            if (e.isDir) walk(name, depth + 1);
            else (void)(*fs)->ReadFile(name);
        }
    };
    walk("", 0);
    (void)(*fs)->Stat("index.html");
    (void)(*fs)->ReadFile("index.html");
    return 0;
}
