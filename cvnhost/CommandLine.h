// cvnhost's command line: the options of a run and of "cvnhost show", and --help.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cvnhost/HostShow.h"

namespace cvnclient {

// --once waits this long for the first complete inventory unless --for says otherwise.
inline constexpr double kOnceSeconds = 120;

struct Options {
    std::string home;
    std::string plugin;
    std::optional<double> forSeconds;
    std::optional<double> drainSeconds;
    std::vector<std::pair<std::string, std::string>> sets;
    std::optional<std::string> policy;
    bool print = false;
    bool once = false;
    bool version = false;
    bool help = false;
    bool show = false;
    ShowOptions showOptions;
};

// The options of argv; a bad command line ends the process (status 2). The
// broker options go to ParseBrokerOption as they come.
Options ParseOptions(int argc, char** argv);

void PrintUsage();

}  // namespace cvnclient
