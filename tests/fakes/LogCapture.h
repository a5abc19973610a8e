// Captures what the plug-in logs through log4cxx, so tests can check the
// error records (message and source location).
#pragma once

#include <string>
#include <vector>

namespace fakes::log {

struct Record {
    std::string logger;
    std::string level;
    std::string message;
    std::string file;
    int line;
    // The location's function text, as log4cxx splits it.
    std::string className;
    std::string method;
};

// Attaches the capture to the plug-in's logger (once) and forgets what it held.
void Start();
std::vector<Record> Records();

}  // namespace fakes::log
