// Diagnostics pages under "/debug/pprof/": an index, the running services
// and pollers with their labels, allocator and process statistics.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "api/pprof.hpp"
#include "common/format.hpp"
#include "common/tasks.hpp"
#include "common/time.hpp"

// jemalloc's control call, present when the program is linked with it.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace tavro::api {

namespace {

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a length of 0. A file that can't be opened gives an empty string, so callers see no
// error.
std::string readFile(const char* path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Builds one line per task from the list returned by runningTasks(), after a line with the total.
// The total is the size of that same list, so it agrees with the lines below it.
std::string tasksText() {
    auto tasks = runningTasks();
    std::string out = strprintf("tasks: total %d\n", static_cast<int64_t>(tasks.size()));
    for (auto& t : tasks) {
        std::string labels;
        for (auto& [k, v] : t.labels) {
            // The separator goes in front of every pair but the first. The test works because even
            // a pair of empty strings adds at least its colon to labels.
            if (!labels.empty()) labels += ", ";
            labels += strprintf("%q:%q", k, v);
        }
        out += strprintf("%d since %s: labels: {%s}\n", static_cast<int64_t>(t.id), formatRFC3339(t.started), labels);
    }
    return out;
}

// Reports glibc's figures first and then, if the program is linked with jemalloc, adds that
// allocator's own section. Both are printed so that a reader can tell which allocator holds the
// memory.
std::string heapText() {
    struct mallinfo2 mi = mallinfo2();
    std::string out = "# allocator statistics (glibc malloc)\n";
    out += strprintf("arena: %d\n", static_cast<int64_t>(mi.arena));
    out += strprintf("ordblks: %d\n", static_cast<int64_t>(mi.ordblks));
    out += strprintf("hblks: %d\n", static_cast<int64_t>(mi.hblks));
    out += strprintf("hblkhd: %d\n", static_cast<int64_t>(mi.hblkhd));
    out += strprintf("uordblks (in use): %d\n", static_cast<int64_t>(mi.uordblks));
    out += strprintf("fordblks (free): %d\n", static_cast<int64_t>(mi.fordblks));
    out += strprintf("keepcost: %d\n", static_cast<int64_t>(mi.keepcost));
    // mallctl is declared weak, so its address is null when jemalloc is not linked in. Calling it
    // without this test would then jump to a null address.
    if (mallctl) {
        // The program's allocator is jemalloc: glibc's figures above are
        // those of an allocator nobody uses.
        uint64_t epoch = 1;
        size_t len = sizeof epoch;
        // jemalloc serves its stats.* values from a snapshot, and writing to "epoch" renews it.
        // This has to come before the loop, or the figures would date from the last refresh.
        mallctl("epoch", &epoch, &len, &epoch, len);  // refreshes the statistics
        out += "# allocator statistics (jemalloc)\n";
        for (const char* name : {"allocated", "active", "resident", "mapped", "retained"}) {
            size_t v = 0;
            // mallctl both reads and writes the length, so it is set again for each name. A
            // statistic whose lookup fails is left out instead of being shown as 0.
            len = sizeof v;
            if (mallctl((std::string("stats.") + name).c_str(), &v, &len, nullptr, 0) == 0)
                out += strprintf("jemalloc %s: %d\n", name, static_cast<int64_t>(v));
        }
    }
    return out;
}

// Combines getrusage figures with selected lines of /proc/self/status and the descriptor count.
std::string processText() {
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::string out = "# process statistics\n";
    out += strprintf("pid: %d\n", static_cast<int64_t>(getpid()));
    // Seconds and microseconds are joined into one fraction: tv_sec 2 and tv_usec 500000 print as
    // 2.500.
    out += strprintf("user cpu seconds: %.3f\n", ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6);
    out += strprintf("system cpu seconds: %.3f\n", ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6);
    out += strprintf("max resident kilobytes: %d\n", static_cast<int64_t>(ru.ru_maxrss));
    std::string status = readFile("/proc/self/status");
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        // starts_with is anchored at the line's start, so the nonvoluntary counter needs a test of
        // its own. getline drops the newline, which is why it is added back.
        if (line.starts_with("VmRSS") || line.starts_with("VmSize") || line.starts_with("VmHWM") || line.starts_with("Threads") ||
            line.starts_with("voluntary_ctxt") || line.starts_with("nonvoluntary_ctxt"))
            out += line + "\n";
    }
    out += strprintf("open file descriptors: %d\n", static_cast<int64_t>(countFDs()));
    return out;
}

}  // namespace

// Counts the entries of /proc/self/fd. If the directory can't be opened the result is 0, and an
// error midway ends the loop with the count so far. The error_code forms keep the iterator from
// throwing. The descriptor that the iterator holds on the directory is listed there too.
int64_t countFDs() {
    int64_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// Picks the page from the rest of the path, so "/debug/pprof/heap" gives "heap". The path must be
// at least as long as the prefix, since substr throws when its start lies past the end. A Router
// route for "/debug/pprof/" with prefix=true ensures this, because matchPath wants a segment after
// "pprof", even an empty one. The query is not read, so "debug=1" in the links changes nothing.
net::Handler pprofHandler() {
    return [](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        std::string page = req.path.substr(std::string_view("/debug/pprof/").size());
        if (page.empty()) {
            res.headers.set("Content-Type", "text/html; charset=utf-8");
            res.headers.set("X-Content-Type-Options", "nosniff");
            std::string tasks = std::to_string(runningTasks().size());
            res.body =
                "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
                "Types of profiles available:\n<table>\n<thead><td>Count</td><td>Profile</td></thead>\n"
                "<tr><td>" + tasks + "</td><td><a href='tasks?debug=1'>tasks</a></td></tr>\n"
                "<tr><td></td><td><a href='heap?debug=1'>heap</a></td></tr>\n"
                "<tr><td></td><td><a href='process?debug=1'>process</a></td></tr>\n"
                "</table>\n<br>\n<p>\n"
                "<div class=profile-name>tasks: </div> The running services and pollers with their labels<br>\n"
                "<div class=profile-name>heap: </div> Allocator statistics<br>\n"
                "<div class=profile-name>process: </div> CPU time, memory, threads and file descriptors of the process<br>\n"
                "</p>\n</body>\n</html>\n";
            co_return;
        }
        std::string body;
        // "goroutine" and "allocs" are second names for the task and heap pages. The index lists
        // only the first names.
        if (page == "tasks" || page == "goroutine") body = tasksText();
        else if (page == "heap" || page == "allocs") body = heapText();
        else if (page == "process") body = processText();
        else {
            res.headers.set("X-Content-Type-Options", "nosniff");
            net::writeError(res, 404, "Unknown profile");
            co_return;
        }
        res.headers.set("Content-Type", "text/plain; charset=utf-8");
        res.headers.set("X-Content-Type-Options", "nosniff");
        res.body = std::move(body);
    };
}

}  // namespace tavro::api
