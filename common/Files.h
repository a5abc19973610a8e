// The home directory of the stand-in host and the file operations its stores use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvnclient {

// $CVN_HOST_HOME when set and not empty, else the directory of /proc/self/exe.
// Never ends in "/" (except for the root directory itself).
std::string HostHome();
// `dir` + "/" + `name`.
std::string JoinPath(const std::string& dir, std::string_view name);

// The whole file, or nullopt when it cannot be read (errno is kept).
std::optional<std::string> ReadWholeFile(const std::string& path);
// The rest of an open file, the same way.
std::optional<std::string> ReadOpenFile(int fd);

// Replaces `path` atomically: a temporary file beside it is written, flushed to
// disk and renamed over `path`, so a reader sees the old or the new content, never
// a mix. The file gets exactly `mode`, whatever the umask. Returns an empty string
// on success, else a description of the failure. With `keptOpen`, the new file
// stays open on success and its descriptor is stored there (the caller closes it).
std::string ReplaceFileAtomically(const std::string& path, std::string_view content, unsigned mode,
                                  int* keptOpen = nullptr);

// Creates `dir` (one level) with mode 0700, whatever the umask, when it does not
// exist; an existing one of this user's that others may enter is made 0700. True
// when it is a directory.
bool EnsurePrivateDirectory(const std::string& dir);

// An exclusive lock on the file `path` (created 0600 when missing), which then
// holds the holder's process id. The lock stays while `fd` is open: the kernel
// drops it when the process ends, however it ends.
struct FileLock {
    enum Outcome { kTaken, kBusy, kFailed } outcome = kFailed;
    int fd = -1;        // kTaken
    long holder = 0;    // kBusy: the process id in the file, 0 when it holds none
    std::string error;  // kFailed
};
FileLock LockExclusively(const std::string& path);

// fsync of a directory, so that a rename inside it survives a crash (best effort).
void SyncDirectory(const std::string& dir);

// One line (UTF-8, a newline is added) to the debug channel: the file named by
// $CVN_DEBUG_OUTPUT, standard error when it is "-", nothing when it is unset.
void WriteDebugLine(std::string_view line);

}  // namespace cvnclient
