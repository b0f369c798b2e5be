/*
 * Keeps one process-wide table of live tasks, guarded by a single mutex: constructing a TaskLabel
 * enters it under a fresh id, destroying it erases that id, and runningTasks copies the table out.
 */
#include "common/tasks.hpp"

#include <mutex>

namespace tavro {

namespace {
struct Task {
    std::shared_ptr<const TaskLabels> labels;
    Time started;
};
struct Registry {
    std::mutex mu;
    uint64_t next = 1;
    std::map<uint64_t, Task> tasks;
};
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

TaskLabel::TaskLabel(std::map<std::string, std::string> labels)
    : TaskLabel(std::make_shared<const TaskLabels>(std::move(labels))) {}

// `labels` must not be null, because runningTasks dereferences it.
TaskLabel::TaskLabel(std::shared_ptr<const TaskLabels> labels) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    id_ = r.next++;
    r.tasks[id_] = Task{std::move(labels), timeNow()};
}

TaskLabel::~TaskLabel() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.tasks.erase(id_);
}

// Ids only grow and order the map, so this walk gives start order.
std::vector<TaskInfo> runningTasks() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    std::vector<TaskInfo> out;
    for (auto& [id, t] : r.tasks) out.push_back(TaskInfo{id, *t.labels, t.started});
    return out;
}

}  // namespace tavro
