/*
 * Writes one error record through a log4cxx logger that is looked up once and then kept.
 */
#include "report/PluginLog.h"

#include <log4cxx/logger.h>

namespace hostres {

void LogErrorLine(const std::string& message) {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("CvnHostResPlugin");
    if (logger->isErrorEnabled()) logger->forcedLog(log4cxx::Level::getError(), message, LOG4CXX_LOCATION);
}

}  // namespace hostres
