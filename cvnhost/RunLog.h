// How a cvnhost run speaks: its exit statuses, its own lines, the errors that
// end it before the plug-in runs, and where the plug-in's log goes.
#pragma once

#include <string>

namespace cvnclient {

class RunReport;

// Exit statuses (also in --help and cvnhost(1)).
inline constexpr int kExitRuntime = 1;       // the plug-in could not be loaded or run
inline constexpr int kExitUsage = 2;         // bad command line, home directory or input file
inline constexpr int kExitThreads = 3;       // the plug-in left threads running after Unload
inline constexpr int kExitFailures = 4;      // the run ended, but not everything was stored (see RunReport::Failures)
inline constexpr int kExitScanStopped = 5;   // --once: the tables cannot be initialised, nothing is scanned
inline constexpr int kExitNoInventory = 6;   // --once: no complete inventory within the bound
inline constexpr int kExitUndelivered = 7;   // --once with a broker: messages still wait in the spool at the end
inline constexpr int kExitSignalBase = 128;  // --once stopped by a signal: 128 + its number (130, 143)

// "cvnhost: MESSAGE" on standard error, then exit with `code`.
[[noreturn]] void Fail(int code, const std::string& message);
// The same for a bad command line, with a pointer to --help (status 2).
[[noreturn]] void UsageError(const std::string& message);

// cvnhost's own lines ("Loaded ...", "Unloaded"): on standard output, or, once
// --print keeps standard output for the messages, on standard error after "cvnhost: ".
void SendStatusToStandardError(bool toStandardError);
__attribute__((format(printf, 1, 2))) void Status(const char* format, ...);

// The home's log4cxx.properties, else the one in `systemConfigDirectory` (when
// not empty), else the console: standard error, errors and warnings, with level
// and logger. Wherever they go, the error lines are counted in `report`.
void ConfigureLogging(const std::string& home, const std::string& systemConfigDirectory, RunReport& report);
void ShutDownLogging();

}  // namespace cvnclient
