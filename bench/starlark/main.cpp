// Starlark interpreter benchmark: four CPU-bound scripts, each timed per run
// (parse, resolve and execute) beside the reference interpreter's time for
// the same script (`oracle star` with "repeat"), when the oracle is present.
//
//   starlark_bench [runs] [oracle-path]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "common/json.hpp"
#include "starlark/starlark.hpp"

namespace {

struct Script {
    const char* name;
    const char* src;
};

// Each script leaves its result in x, which is not compared with anything. Loops sit inside
// functions because standard Starlark does not allow them at top level. fib(22) makes 57313 calls.
// The sort input comes from a fixed seed, so each run sorts the same list, and its products stay
// below 2^62.
const Script kScripts[] = {
    {"fib(22)",
     "def fib(n):\n"
     "  if n < 2:\n"
     "    return n\n"
     "  return fib(n - 1) + fib(n - 2)\n"
     "x = fib(22)\n"},
    {"sort 100k ints",
     "def build():\n"
     "  l = []\n"
     "  v = 12345\n"
     "  for i in range(100000):\n"
     "    v = (v * 1103515245 + 12345) % 2147483648\n"
     "    l.append(v)\n"
     "  return sorted(l)\n"
     "x = len(build())\n"},
    {"dict 100k keys",
     "def f():\n"
     "  d = {}\n"
     "  for i in range(100000):\n"
     "    d[\"key\" + str(i)] = i\n"
     "  t = 0\n"
     "  for i in range(100000):\n"
     "    t += d[\"key\" + str(i)]\n"
     "  return t\n"
     "x = f()\n"},
    {"string ops",
     "def f():\n"
     "  n = 0\n"
     "  for i in range(20000):\n"
     "    parts = \"alpha,beta,gamma,delta,epsilon\".split(\",\")\n"
     "    s = \"-\".join(parts)\n"
     "    t = \"%s:%d\" % (s, i)\n"
     "    u = \"{}/{}\".format(t.upper(), len(parts))\n"
     "    n += len(u.replace(\"-\", \"+\"))\n"
     "  return n\n"
     "x = f()\n"},
};

// Mean wall-clock nanoseconds per run. A script that fails ends the whole program, so no row is
// printed for it. runs is the divisor and must be at least 1.
double oursNs(const char* src, int runs) {
    starlark::Options opts;
    // Warm-up run, also a check that the script works.
    auto first = starlark::exec("eval.sky", src, {}, opts);
    if (!first.ok) {
        std::fprintf(stderr, "script failed: %s\n", first.error.c_str());
        std::exit(1);
    }
    auto t0 = std::chrono::steady_clock::now();
    // Results are dropped here, as the run before the clock started has already checked the same
    // source.
    for (int i = 0; i < runs; i++) starlark::exec("eval.sky", src, {}, opts);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / runs;
}

// Mean ns per run of the reference, or a negative number when unavailable.
double referenceNs(const std::string& oracle, const char* src, int runs) {
    if (oracle.empty() || access(oracle.c_str(), X_OK) != 0) return -1;
    tavro::Value req = tavro::Value::object();
    req.asObject()["script"] = tavro::Value(std::string(src));
    req.asObject()["repeat"] = tavro::Value(int64_t(runs));
    // mkstemp writes the chosen name over the X's, so this must be a writable array; afterwards it
    // holds the path used below.
    char path[] = "/tmp/starbenchXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    std::string body = tavro::toJSON(req).value_or("{}");
    // A short write counts as failure too, so the reference does not get a truncated request.
    if (write(fd, body.data(), body.size()) != ssize_t(body.size())) {
        close(fd);
        unlink(path);
        return -1;
    }
    close(fd);
    // The request goes in through a file because popen with "r" gives only the output side of the
    // command.
    std::string cmd = oracle + " star < " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    // If popen fails, out stays empty and the parse below has to turn that into -1.
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    // pclose has waited for the command by now, so the file is no longer needed.
    unlink(path);
    auto ans = tavro::parseJSON(out);
    if (!ans) return -1;
    // The time is measured and averaged by the reference itself, so starting its process is not
    // counted here.
    auto* ns = ans->find("nsPerOp");
    if (!ns || !ns->isNumber()) return -1;
    return ns->toDouble();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    std::string oracle = argc > 2 ? argv[2] : "/usr/local/bin/oracle";
    std::printf("%-16s %14s %14s %8s\n", "script", "ours ms/run", "ref ms/run", "ref/ours");
    for (auto& s : kScripts) {
        double ours = oursNs(s.src, runs);
        double ref = referenceNs(oracle, s.src, runs);
        // A negative time means no reference, and the row then shows n/a. A ratio above 1 means
        // this interpreter is faster: 3 ms against 6 ms prints 2.00.
        if (ref > 0)
            std::printf("%-16s %14.3f %14.3f %8.2f\n", s.name, ours / 1e6, ref / 1e6, ref / ours);
        else
            std::printf("%-16s %14.3f %14s %8s\n", s.name, ours / 1e6, "n/a", "n/a");
    }
}
