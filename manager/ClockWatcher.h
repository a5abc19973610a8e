// The clock watcher: audits every manual change of the local clock by more
// than a minute. It runs on a thread of its own until the plug-in stops.
#pragma once

#include "platform/Env.h"

class CHostResInforMgr;

// Looks at the wall clock about every ten seconds of elapsed time and writes an
// audit record when it moved more than 60 s away from what the elapsed time
// says. Returns when `stop` is raised.
void TimeWatchThreadFunc(hostres::Env& env, hostres::StopSignal& stop);
// The thread function the manager starts: its environment, ended by its stop.
void TimeWatchThreadFunc(CHostResInforMgr& manager);

// The watcher's references are shared by every watcher of the process (a
// second Load goes on from the first one's); tests start from fresh ones.
void ResetClockWatcherForTest();
