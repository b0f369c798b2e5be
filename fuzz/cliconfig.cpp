// The command-line client's configuration file: the input is the file.
// What loads is saved (through the writer the client uses after a login)
// and loads again to the same server URL and token. (Bytes that are not
// UTF-8 are written as U+FFFD, as the JSON writer does everywhere: such
// values only have to load again.)
#include "cli/config.hpp"
#include "common/utf8.hpp"
#include "support.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchRemover rm{fuzz::scratchPath(".cfg")};
    static fuzz::ScratchRemover rm2{fuzz::scratchPath(".cfg2")};
    fuzz::writeFile(rm.path, fuzz::asText(data, size));
    cli::Config cfg;
    if (cli::loadConfig(rm.path, cfg)) return 0;
    auto st = cli::saveConfig(rm2.path, cfg);
    if (!st) fuzz::failed("a loaded configuration does not save: " + st.error().message());
    cli::Config again;
    if (auto e = cli::loadConfig(rm2.path, again)) fuzz::failed("a saved configuration does not load: " + e->message);
    if (tavro::utf8::valid(cfg.url) && tavro::utf8::valid(cfg.token))
        fuzz::check(again.url == cfg.url && again.token == cfg.token, "a saved configuration loads to other values");
    return 0;
}
