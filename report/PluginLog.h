// Error lines of the plug-in's own about its database and outbox, on the
// logger every part of the plug-in writes to.
#pragma once

#include <string>

namespace hostres {

// One error record on the logger "CvnHostResPlugin", when that level is enabled.
void LogErrorLine(const std::string& message);

}  // namespace hostres
