// File access of the configuration sources: every read is bounded, a missing
// or unreadable file is an empty answer (never an error that escapes), and all
// paths are resolved below a root so that tests can point a source at a
// fixture tree instead of this machine. What each call looked at is noted for
// the source's fingerprint (cache/Fingerprint.h): sources read files only through here.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvncollector::cfgio {

// Where the sources live: "" is this machine; a fixture directory in tests.
// Paths handed to the functions below are absolute paths of the inspected
// system; results that name files give them without the root.
struct Fs {
    std::string root;
    std::string At(std::string_view path) const { return root + std::string(path); }
};
const Fs& ThisMachine();

// Configuration files are small; a larger one is read up to the limit.
constexpr size_t kConfigLimit = size_t{1} << 20;

// The content of a regular file (also /proc and /sys files), at most `limit`
// bytes. Absent, unreadable or not a regular file (a FIFO, a directory): nullopt.
std::optional<std::string> ReadFile(const Fs& fs, std::string_view path, size_t limit = kConfigLimit);
// The rest of an open file, at most `limit` bytes, read in place into room for
// the size its fstat told and a byte more (a file that grew is read on); /proc
// and /sys tell no size (0), so the limit alone bounds them. False on a failed read.
bool ReadOpened(int fd, size_t told, size_t limit, std::string& out);
// Up to `length` bytes at `offset` of a regular file (shorter at its end).
std::optional<std::string> ReadRange(const Fs& fs, std::string_view path, uint64_t offset, size_t length);
// The size of a regular file (following links).
std::optional<uint64_t> FileSize(const Fs& fs, std::string_view path);
// What stat tells of `path` (following links).
std::optional<struct stat> Stat(const Fs& fs, std::string_view path);
// A regular file opened for reading (its descriptor, closed by the caller); -1
// when absent, unreadable or not a regular file.
int OpenRegularFile(const Fs& fs, std::string_view path);

enum class Kind { Missing, File, Directory, Link, Other };
struct Entry {
    std::string name;
    Kind kind;  // of the entry itself (a link is Link)
};
// The entries of a directory, sorted by name, without "." and ".."; at most
// `limit` of them. Empty when the directory cannot be read.
std::vector<Entry> ListDir(const Fs& fs, std::string_view dir, size_t limit = 20000);
// The kind of `path`, following links when `follow` (a dangling link is Missing then).
Kind KindOf(const Fs& fs, std::string_view path, bool follow = true);
bool IsFile(const Fs& fs, std::string_view path);
bool IsDirectory(const Fs& fs, std::string_view path);
// The target text of a symbolic link.
std::optional<std::string> ReadLink(const Fs& fs, std::string_view path);
// The links of a directory in the order it gives them, each read relative to
// the open directory (no path walk per link: a process's descriptors are many).
// `visit(name, target, error)` gets the target, or nullptr and the errno of a
// link that cannot be read; false from it stops the walk. False when the
// directory cannot be opened.
bool ForEachLink(const Fs& fs, std::string_view dir,
                 const std::function<bool(std::string_view name, const std::string* target, int error)>& visit);
// Modification time in seconds (following links).
std::optional<int64_t> ModifiedTime(const Fs& fs, std::string_view path);

// Text helpers shared by the parsers.
std::string_view Trim(std::string_view text);
std::vector<std::string_view> Lines(std::string_view text);
std::vector<std::string_view> Words(std::string_view text);
std::string Lower(std::string_view text);
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);
// `target` of a link found at `linkPath`, made absolute and with "." / ".." removed.
std::string ResolveLinkTarget(std::string_view linkPath, std::string_view target);

// The users whose home directories may hold per-user settings: root and the
// regular accounts (uid 1000-59999) with a real home directory, in file order.
struct UserHome {
    std::string user;
    std::string home;
};
std::vector<UserHome> ParsePasswdHomes(std::string_view passwd);
// Those of /etc/passwd whose home exists; nullopt when /etc/passwd cannot be read.
std::optional<std::vector<UserHome>> UserHomes(const Fs& fs);

// Directories of shared libraries, in the dynamic linker's order of search
// (the multiarch directories of this build first).
const std::vector<std::string>& LibraryDirs();
// The first of `dirs` + "/" + `name` that is a regular file; "" when none.
std::string FindFile(const Fs& fs, const std::vector<std::string>& dirs, std::string_view name);
// A program named in a command: an absolute path as it is, a bare name looked
// up in the standard binary directories (as it is when not found).
std::string ResolveProgram(const Fs& fs, std::string_view program);

// The first word of a command line: quotes removed, leading "env" and
// VAR=value assignments skipped.
std::string CommandProgram(std::string_view command);

}  // namespace cvncollector::cfgio
