// Runs `promtool check metrics` over an exposition.
#pragma once

#include <string>

struct PromtoolResult {
    int status = -1;    // exit status; 3 means lint notes only
    std::string output; // standard output and error
};

PromtoolResult promtoolCheck(const std::string& exposition);
