// An rpm database made with Debian's rpm tools: generated noarch packages
// built with rpmbuild (one spec, a subpackage each) and recorded with
// `rpm --justdb`, so that no file lands outside the tree and no root is needed.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace rpm_fixture {

inline bool HaveRpmTools() {
    return std::system("command -v rpm >/dev/null 2>&1 && command -v rpmbuild >/dev/null 2>&1") == 0;
}

inline int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::string Name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "pkg%04d", i);
    return name;
}

// Builds `count` packages pkg0000..., version 1.0-1, and pkg0001 also as
// 2.0.20240101.git.0123456789abcdef-1 (longer than the fixed version field);
// the .rpm files go to WORK/RPMS/noarch.
inline bool BuildPackages(const std::string& work, int count) {
    for (const char* version : {"1.0", "2.0.20240101.git.0123456789abcdef"}) {
        std::ofstream s(work + "/" + std::string(version) + ".spec");
        s << "Name: gen\nVersion: " << version << "\nRelease: 1\nSummary: generated\nLicense: MIT\n"
          << "BuildArch: noarch\nVendor: Test Vendor\nURL: https://example.org\n%description\ngenerated\n";
        const bool upgrade = std::string(version) != "1.0";
        for (int i = 0; i < (upgrade ? 2 : count); ++i) {
            if (upgrade && i == 0) continue;
            s << "%package -n " << Name(i) << "\nSummary: package " << i << "\n%description -n " << Name(i)
              << "\npackage\n%files -n " << Name(i) << "\n/opt/gen/" << Name(i) << "\n";
        }
        s << "%install\nmkdir -p %{buildroot}/opt/gen\n";
        for (int i = 0; i < (upgrade ? 2 : count); ++i)
            if (!(upgrade && i == 0)) s << "echo " << i << " > %{buildroot}/opt/gen/" << Name(i) << "\n";
        s.close();
        const std::string build = "rpmbuild --define '_topdir " + work +
                                  "' --define '_build_id_links none' --define '_binary_payload w0.ufdio' -bb " + work +
                                  "/" + version + ".spec";
        if (Run(build) != 0) return false;
    }
    return true;
}

// The packages of BuildPackages, built once for every test process of this
// user (rpmbuild takes half a minute for 500): kept in the temporary directory,
// made by the first process that asks while the others wait on its lock.
// Returns the directory that holds RPMS/noarch, or empty when the build failed.
inline std::string SharedPackages(int count) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() /
                         ("cvn-rpm-packages-" + std::to_string(geteuid()) + "-" + std::to_string(count) + "-v1");
    const std::string lockPath = dir.string() + ".lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) close(lock);
        return {};
    }
    std::error_code ignored;
    if (!fs::exists(dir / "built")) {
        const fs::path work = dir.string() + ".work";
        fs::remove_all(work, ignored);
        fs::remove_all(dir, ignored);
        fs::create_directories(work, ignored);
        if (BuildPackages(work.string(), count)) {
            std::ofstream(work / "built") << count << "\n";
            fs::rename(work, dir, ignored);
        } else {
            fs::remove_all(work, ignored);
        }
    }
    const bool built = fs::exists(dir / "built");
    close(lock);
    return built ? dir.string() : std::string();
}

inline std::string Rpm(const std::string& dbpath) {
    return "rpm --dbpath " + dbpath + " --nodeps --noscripts --justdb ";
}

// A database at ROOT/var/lib/rpm holding the `count` packages at 1.0.
inline bool MakeDatabase(const std::string& work, const std::string& root, int count) {
    const std::string db = root + "/var/lib/rpm";
    if (Run("mkdir -p " + db + " && rpm --dbpath " + db + " --initdb") != 0) return false;
    std::string install = Rpm(db) + "-i";
    for (int i = 0; i < count; ++i) install += " " + work + "/RPMS/noarch/" + Name(i) + "-1.0-1.noarch.rpm";
    return Run(install) == 0;
}

inline bool RemoveOne(const std::string& root, int i) { return Run(Rpm(root + "/var/lib/rpm") + "-e " + Name(i)) == 0; }

inline bool UpgradeOne(const std::string& work, const std::string& root) {
    return Run(Rpm(root + "/var/lib/rpm") + "-U " + work + "/RPMS/noarch/" + Name(1) +
               "-2.0.20240101.git.0123456789abcdef-1.noarch.rpm") == 0;
}

}  // namespace rpm_fixture
