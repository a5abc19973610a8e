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

// Replaces `path` atomically: a temporary file beside it is written, flushed to
// disk and renamed over `path`, so a reader sees the old or the new content, never
// a mix. Returns an empty string on success, else a description of the failure.
std::string ReplaceFileAtomically(const std::string& path, std::string_view content, unsigned mode);

// Creates `dir` (one level) when it does not exist; true when it is a directory.
bool EnsureDirectory(const std::string& dir);

// fsync of a directory, so that a rename inside it survives a crash (best effort).
void SyncDirectory(const std::string& dir);

// One line (UTF-8, a newline is added) to the debug channel: the file named by
// $CVN_DEBUG_OUTPUT, standard error when it is "-", nothing when it is unset.
void WriteDebugLine(std::string_view line);

}  // namespace cvnclient
