/*
 * Feeds an exposition to promtool through a temporary file and returns its exit status and
 * combined output.
 */
#include "promtool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

PromtoolResult promtoolCheck(const std::string& exposition) {
    char in[] = "/tmp/tavro-metrics-XXXXXX";
    int fd = mkstemp(in);
    if (fd < 0) return {};
    close(fd);
    // The temporary stream closes at the end of this statement, so the text is on file before
    // promtool reads it.
    std::ofstream(in) << exposition;
    std::string cmd = std::string("promtool check metrics < ") + in + " 2>&1";
    PromtoolResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    unlink(in);
    return r;
}
