// The processes of a machine's /proc that can hold files: every process id in
// ascending order, without the kernel's own threads (they hold no descriptors
// and run no program, and on a busy machine they are most of /proc).
#pragma once

#include <cstdint>
#include <vector>

#include "collector/files/ConfigFileIo.h"

namespace cvncollector::procs {

// The process ids of fs's /proc, ascending, less kthreadd and its children
// (/proc/2/task/2/children) when process 2 is the kernel's thread daemon.
std::vector<int32_t> UserProcessIds(const cfgio::Fs& fs);

}  // namespace cvncollector::procs
