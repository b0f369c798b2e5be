#include "common/workers.hpp"

#include <algorithm>
#include <thread>

namespace tavro {

boost::asio::thread_pool& workerPool() {
    static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace tavro
