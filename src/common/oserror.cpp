/*
 * Turns an errno value into message text and an Error naming the failed operation and path.
 */
#include "common/oserror.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tavro {

std::string osErrorText(int err) {
    char buf[256];
    // The result may point to a static string with buf left untouched, so the text is taken from
    // s.
    const char* s = strerror_r(err, buf, sizeof buf);  // GNU form
    std::string out = s ? s : "unknown error";
    if (!out.empty()) out[0] = char(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
}

Error pathError(std::string_view op, std::string_view path, int err) {
    std::string msg = std::string(op) + " " + std::string(path) + ": " + osErrorText(err);
    if (err == ENOENT) return Error::wrap(msg, errNotExist);
    return Error(msg);
}

}  // namespace tavro
