// The ground of a monitor test: every double reset before it, a temporary
// directory holding the database file, the env, and the check after it that
// the monitor gave back every list the collector handed out.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/fakes/Fakes.h"
#include "tests/fakes/TempDir.h"
#include "tests/fakes/TestEnv.h"

namespace fakes {

template <class Base = ::testing::Test>
class MonitorFixture : public Base {
protected:
    explicit MonitorFixture(const std::string& ansiCodePage = "UTF-8") : testEnv(ansiCodePage) {}

    void SetUp() override { ResetAll(); }
    void TearDown() override { EXPECT_EQ(collector::Outstanding(), 0); }

    std::string Db() const { return dir.File("HostResource.db"); }

    // A monitor on the test database with `listener` registered and its table loaded.
    template <class Monitor, class Listener>
    std::unique_ptr<Monitor> StartMonitor(Listener& listener, TestEnv& env) {
        auto monitor = std::make_unique<Monitor>(Db().c_str(), env.env);
        monitor->RegisterNotify(&listener);
        EXPECT_EQ(monitor->InitHostResDBTable(), 1);
        return monitor;
    }
    template <class Monitor, class Listener>
    std::unique_ptr<Monitor> StartMonitor(Listener& listener) {
        return StartMonitor<Monitor>(listener, testEnv);
    }

    TempDir dir;
    TestEnv testEnv;
};

}  // namespace fakes
