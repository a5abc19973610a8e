// A machine's configuration as a temporary directory tree: the sources are
// pointed at it through their root, so that a test can lay out exactly the
// files (and links) that a case needs. Fixture texts come from
// COLLECTOR_FIXTURES.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "collector/files/ConfigFileIo.h"
#include "tests/fakes/TempDir.h"

namespace configtest {

inline std::string Fixture(const std::string& name) {
    std::ifstream in(std::string(COLLECTOR_FIXTURES) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ConfigTree {
public:
    cvncollector::cfgio::Fs fs() const { return cvncollector::cfgio::Fs{dir_.path()}; }
    std::string Real(const std::string& path) const { return dir_.path() + path; }

    ConfigTree& Write(const std::string& path, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(Real(path)).parent_path());
        std::ofstream out(Real(path), std::ios::binary | std::ios::trunc);
        out << content;
        return *this;
    }
    ConfigTree& WriteFixture(const std::string& path, const std::string& fixture) {
        return Write(path, Fixture(fixture));
    }
    ConfigTree& Link(const std::string& path, const std::string& target) {
        std::filesystem::create_directories(std::filesystem::path(Real(path)).parent_path());
        if (symlink(target.c_str(), Real(path).c_str()) != 0) throw std::runtime_error("symlink " + path);
        return *this;
    }
    ConfigTree& Mkdir(const std::string& path) {
        std::filesystem::create_directories(Real(path));
        return *this;
    }
    ConfigTree& Remove(const std::string& path) {
        std::filesystem::remove_all(Real(path));
        return *this;
    }

private:
    fakes::TempDir dir_;
};

}  // namespace configtest
