// Test support of the inventory sources: fixture files, a temporary tree that
// stands for a machine's root (files, links, times), and a fixed time zone so
// that dates are the same on every machine.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "collector/files/ConfigFileIo.h"
#include "contract/CollectorRecords.h"

namespace inventory_test {

inline std::string Fixture(const std::string& name) {
    std::ifstream in(std::string(COLLECTOR_FIXTURES) + "/inventory/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

template <size_t N>
std::string Text(const char (&field)[N]) {
    return std::string(hostres::FieldText(field));
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
        tzset();
    }
    ~ScopedEnv() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
        tzset();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Dates in the tests are UTC.
class UtcTest : public ::testing::Test {
protected:
    ScopedEnv zone_{"TZ", "UTC"};
};

// A directory standing for the root of an inspected machine.
class Tree {
public:
    Tree() {
        char pattern[] = "/tmp/inventory-tree-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        root_ = made ? made : "/nonexistent";
    }
    ~Tree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    cvncollector::cfgio::Fs fs() const { return cvncollector::cfgio::Fs{root_}; }
    std::string Path(std::string_view path) const { return root_ + std::string(path); }

    void Write(std::string_view path, std::string_view content) {
        const std::filesystem::path full = Path(path);
        std::filesystem::create_directories(full.parent_path());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    void WriteAt(std::string_view path, std::string_view content, int64_t mtime) {
        Write(path, content);
        SetTime(path, mtime);
    }
    void SetTime(std::string_view path, int64_t mtime) {
        const struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        EXPECT_EQ(utimes(Path(path).c_str(), times), 0);
    }
    void Dir(std::string_view path) { std::filesystem::create_directories(Path(path)); }
    // A symbolic link at `path` with the target text as given (relative or absolute).
    void Link(std::string_view path, std::string_view target) {
        const std::filesystem::path full = Path(path);
        std::filesystem::create_directories(full.parent_path());
        std::error_code ignored;
        std::filesystem::remove(full, ignored);
        EXPECT_EQ(symlink(std::string(target).c_str(), full.c_str()), 0) << path;
    }

private:
    std::string root_;
};

}  // namespace inventory_test
