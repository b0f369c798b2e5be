#include <malloc.h>

#include "server/startup.hpp"

int main(int argc, char** argv) {
    // Answers such as a fleet's device list are buffers of hundreds of
    // kilobytes, built and freed on every request. With glibc's defaults
    // each one is fresh memory from the kernel (an mmap, or heap top that
    // was trimmed after the previous request), and the page faults cost more
    // than building the answer. Keep such buffers in the heap and let it hold
    // some free memory between requests.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    return tavro::runServer(argc, argv);
}
