// The plug-in's environment for the targets: the Linux members with a code
// page of the target's choice (nothing of it is touched but the code page).
#pragma once

#include <memory>

#include "platform/CodePage.h"
#include "platform/LinuxEnv.h"

namespace fuzz {

struct Environment {
    explicit Environment(const char* ansi)
        : codePage(hostres::MakeIconvCodePage(ansi)),
          debug(*codePage),
          paths(*codePage),
          ini(*codePage),
          env{clock, debug, paths, *codePage, statusBlock, ini, installer, probe} {}
    std::unique_ptr<hostres::ICodePage> codePage;
    hostres::LinuxClock clock;
    hostres::LinuxDebugOutput debug;
    hostres::LinuxHostPaths paths;
    hostres::LinuxStatusBlock statusBlock{"/cvn-fuzz-unused"};
    hostres::LinuxIniReader ini;
    hostres::LinuxInstallerUsage installer;
    hostres::LinuxHostProbe probe;
    hostres::Env env;
};

}  // namespace fuzz
