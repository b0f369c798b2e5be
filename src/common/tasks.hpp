// The running services and pollers with their labels, for the diagnostics
// pages. A task registers itself for as long as it runs (TaskLabel).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/time.hpp"

namespace tavro {

struct TaskInfo {
    uint64_t id = 0;
    std::map<std::string, std::string> labels;  // e.g. {"service": "api"} or {"poller": "status", "device": "..."}
    Time started;
};

using TaskLabels = std::map<std::string, std::string>;

// Registers a task until destroyed.
class TaskLabel {
public:
    explicit TaskLabel(std::map<std::string, std::string> labels);
    // Labels shared with other tasks (thousands of pollers have the same).
    explicit TaskLabel(std::shared_ptr<const TaskLabels> labels);
    ~TaskLabel();
    TaskLabel(const TaskLabel&) = delete;
    TaskLabel& operator=(const TaskLabel&) = delete;

private:
    uint64_t id_;
};

// The tasks running now, in start order.
std::vector<TaskInfo> runningTasks();

}  // namespace tavro
