/*
 * Collects the events of one log4cxx logger in memory, so that a test can read them back as
 * records. Start must run before the code under test logs; calling it again just empties the
 * shared, mutex-guarded list.
 */
#include "tests/fakes/LogCapture.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>

namespace fakes::log {
namespace {

std::mutex g_mutex;
std::vector<Record> g_records;

using namespace log4cxx;

class CaptureAppender : public AppenderSkeleton {
public:
    DECLARE_LOG4CXX_OBJECT(CaptureAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(CaptureAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    void append(const spi::LoggingEventPtr& event, helpers::Pool&) override {
        Record r;
        helpers::Transcoder::encode(event->getLoggerName(), r.logger);
        helpers::Transcoder::encode(event->getLevel()->toString(), r.level);
        helpers::Transcoder::encode(event->getMessage(), r.message);
        const spi::LocationInfo& where = event->getLocationInformation();
        r.file = where.getFileName();
        r.line = where.getLineNumber();
        r.className = where.getClassName();
        r.method = where.getMethodName();
        // Locked only now, so threads convert their events without holding up readers.
        std::lock_guard lock(g_mutex);
        g_records.push_back(std::move(r));
    }
    void close() override {}
    bool requiresLayout() const override { return false; }
};

IMPLEMENT_LOG4CXX_OBJECT(CaptureAppender)

}  // namespace

void Start() {
    // The static initialiser runs once, even under concurrent calls; a second appender would
    // record each event twice.
    static const bool attached = [] {
        LoggerPtr logger = Logger::getLogger("CvnHostResPlugin");
        logger->addAppender(std::make_shared<CaptureAppender>());
        // Keeps events from also reaching the appenders of ancestor loggers.
        logger->setAdditivity(false);
        return true;
    }();
    (void)attached;
    std::lock_guard lock(g_mutex);
    g_records.clear();
}

std::vector<Record> Records() {
    std::lock_guard lock(g_mutex);
    // The copy is made before the lock is released.
    return g_records;
}

}  // namespace fakes::log
