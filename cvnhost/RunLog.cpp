#include "cvnhost/RunLog.h"

#include <unistd.h>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/file.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/spi/loggingevent.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/Files.h"
#include "cvnhost/MessageFormat.h"

namespace cvnclient {

void Fail(int code, const std::string& message) {
    std::fprintf(stderr, "cvnhost: %s\n", message.c_str());
    std::exit(code);
}

void UsageError(const std::string& message) {
    std::fprintf(stderr, "cvnhost: %s (cvnhost --help lists the options)\n", message.c_str());
    std::exit(kExitUsage);
}

namespace {

// Counts the error lines of the plug-in's log for the summary, wherever the
// configuration sends them. Made here, never by name from a configuration, so
// it keeps the class identity of its base.
class ErrorCounter : public log4cxx::AppenderSkeleton {
public:
    explicit ErrorCounter(RunReport* report) : report_(report) {}
    void close() override {}
    bool requiresLayout() const override { return false; }

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        if (report_ != nullptr && event->getLevel()->isGreaterOrEqual(log4cxx::Level::getError()))
            report_->OnPluginError(event->getMessage());
    }

private:
    RunReport* report_ = nullptr;
};

bool g_statusToStderr = false;

}  // namespace

void SendStatusToStandardError(bool toStandardError) { g_statusToStderr = toStandardError; }

void Status(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (g_statusToStderr) {
        std::string line = "cvnhost: ";
        char buffer[1024];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        line += buffer;
        std::fputs(line.c_str(), stderr);
    } else {
        std::vprintf(format, args);
    }
    va_end(args);
}

void ConfigureLogging(const std::string& home, const std::string& systemConfigDirectory, RunReport& report) {
    std::string properties = JoinPath(home, "log4cxx.properties");
    if (access(properties.c_str(), F_OK) != 0) {
        properties =
            systemConfigDirectory.empty() ? std::string() : JoinPath(systemConfigDirectory, "log4cxx.properties");
        if (!properties.empty() && access(properties.c_str(), F_OK) != 0) properties.clear();
    }
    if (!properties.empty()) {
        log4cxx::PropertyConfigurator::configure(log4cxx::File(properties));
    } else {
        auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%p %c: %m%n"));
        auto console = std::make_shared<log4cxx::ConsoleAppender>(layout, log4cxx::ConsoleAppender::getSystemErr());
        log4cxx::helpers::Pool pool;
        console->activateOptions(pool);
        log4cxx::BasicConfigurator::configure(console);
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    }
    log4cxx::Logger::getRootLogger()->addAppender(std::make_shared<ErrorCounter>(&report));
}

void ShutDownLogging() { log4cxx::LogManager::shutdown(); }

}  // namespace cvnclient
