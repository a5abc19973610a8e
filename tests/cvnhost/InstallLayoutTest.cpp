// Where cvnhost looks for its plug-in, home and system configuration, decided
// on small trees of files laid out like a build tree and like an install.
#include "cvnhost/InstallLayout.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using clienttest::TempDir;

void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

const cvnclient::InstallPaths kPaths{"../lib/x86_64-linux-gnu/cvnhost", "/etc/cvnhost", "/var/lib/cvnhost"};

struct LayoutCase {
    const char* name;
    std::vector<const char*> files;  // made under the tree; the executable's directory is <tree>/usr/bin
    bool installed;
};

const LayoutCase kLayoutCases[] = {
    {"Installed", {"usr/lib/x86_64-linux-gnu/cvnhost/libCvnHostResPlugin.so"}, true},
    {"BuildTree", {"usr/lib/libCvnHostResPlugin.so"}, false},
    // A build tree stays one even with an install's directory beside it.
    {"BuildTreeBesideAnInstall",
     {"usr/lib/libCvnHostResPlugin.so", "usr/lib/x86_64-linux-gnu/cvnhost/libCvnHostResPlugin.so"},
     false},
    // No plug-in anywhere: the build-tree path, so the error names what it always named.
    {"NoPlugin", {}, false},
    // Only the libraries, or a directory in the plug-in's place: not an install.
    {"LibrariesWithoutPlugin", {"usr/lib/x86_64-linux-gnu/cvnhost/libCvnMQApi.so"}, false},
    {"DirectoryNamedLikeThePlugin", {"usr/lib/x86_64-linux-gnu/cvnhost/libCvnHostResPlugin.so/x"}, false},
};

TEST(InstallLayoutTest, DecidesFromTheFilesBesideTheExecutable) {
    for (const LayoutCase& c : kLayoutCases) {
        SCOPED_TRACE(c.name);
        TempDir tree;
        const std::string bin = tree / "usr/bin";
        fs::create_directories(bin);
        for (const char* file : c.files) Touch(tree.path() / file);
        const std::string cwd = tree / "work";

        EXPECT_EQ(cvnclient::IsInstalled(bin, kPaths), c.installed);
        if (c.installed) {
            EXPECT_EQ(cvnclient::DefaultPluginPath(bin, kPaths),
                      tree / "usr/lib/x86_64-linux-gnu/cvnhost/libCvnHostResPlugin.so");
            // The state and configuration are the system's, not below the tree
            // the files were unpacked into.
            EXPECT_EQ(cvnclient::DefaultHomeDirectory(bin, cwd, kPaths), "/var/lib/cvnhost");
            EXPECT_EQ(cvnclient::SystemConfigDirectory(bin, kPaths), "/etc/cvnhost");
        } else {
            EXPECT_EQ(cvnclient::DefaultPluginPath(bin, kPaths), bin + "/../lib/libCvnHostResPlugin.so");
            EXPECT_EQ(cvnclient::DefaultHomeDirectory(bin, cwd, kPaths), cwd + "/var");
            EXPECT_EQ(cvnclient::SystemConfigDirectory(bin, kPaths), "");
        }
    }
}

// The paths compiled into cvnhost are those of the build's install directories.
TEST(InstallLayoutTest, CompiledPathsAreTheBuildsInstallDirectories) {
    const cvnclient::InstallPaths& compiled = cvnclient::CompiledInstallPaths();
    EXPECT_EQ(compiled.libraryDirectoryFromExecutable, CVNHOST_LIBDIR_FROM_BINDIR);
    EXPECT_EQ(compiled.configDirectory, CVNHOST_CONFIG_DIR);
    EXPECT_EQ(compiled.stateDirectory, CVNHOST_STATE_DIR);
    // Relative, so that a tree unpacked anywhere finds its plug-in.
    EXPECT_FALSE(fs::path(compiled.libraryDirectoryFromExecutable).is_absolute());
    EXPECT_TRUE(fs::path(compiled.configDirectory).is_absolute());
    EXPECT_TRUE(fs::path(compiled.stateDirectory).is_absolute());

    // The real build tree: this test's cvnhost is not an installed one.
    const std::string buildBin = fs::path(CVNHOST_PATH).parent_path().string();
    EXPECT_FALSE(cvnclient::IsInstalled(buildBin, compiled));
    EXPECT_EQ(cvnclient::DefaultPluginPath(buildBin), buildBin + "/../lib/libCvnHostResPlugin.so");
}

// The three functions cvnhost calls take the compiled-in paths.
TEST(InstallLayoutTest, InstalledTreeWithTheCompiledPaths) {
    const cvnclient::InstallPaths& compiled = cvnclient::CompiledInstallPaths();
    TempDir tree;
    const fs::path bin = tree.path() / "prefix/bin";
    fs::create_directories(bin);
    const fs::path plugin =
        (bin / compiled.libraryDirectoryFromExecutable / "libCvnHostResPlugin.so").lexically_normal();
    Touch(plugin);
    EXPECT_EQ(cvnclient::DefaultPluginPath(bin.string()), plugin.string());
    EXPECT_EQ(cvnclient::DefaultHomeDirectory(bin.string(), tree / "work"), compiled.stateDirectory);
    EXPECT_EQ(cvnclient::SystemConfigDirectory(bin.string()), compiled.configDirectory);
}

}  // namespace
