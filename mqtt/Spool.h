// The spool directory as the forwarder sees it: the message files waiting to be
// sent, by sequence number. The directory is the only state: what the pushing
// threads announce and what a scan finds are merged, a file leaves the list when
// the broker has acknowledged it (and is removed), and a file the broker refuses
// for good is set aside in refused/ with the reason beside it, out of the way of
// the messages after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace cvnclient::mqtt {

// The sequence number and type of a spool file name "NNNNNN_TYPE.xml"; false for
// any other name (temporaries, the sequence mark, refused/).
bool ParseSpoolName(const std::string& name, uint64_t& seq, std::string& type);

// Where refused messages go, inside the spool directory (0700; the files 0600).
inline constexpr const char* kRefusedFolder = "refused";

class SpoolQueue {
public:
    explicit SpoolQueue(std::string directory) : directory_(std::move(directory)) {}

    const std::string& directory() const { return directory_; }
    std::string PathOf(const std::string& name) const;

    // Reads the directory again: files put back by hand are found too.
    void Scan();
    std::chrono::steady_clock::time_point lastScan() const { return lastScan_; }
    // A new file, from a pushing thread.
    void Add(uint64_t seq, const std::string& name);
    // The oldest waiting file for which `passOver(seq)` is false; false when there is none.
    bool Oldest(const std::function<bool(uint64_t)>& passOver, uint64_t& seq, std::string& name) const;
    // The file is gone (acknowledged, set aside, or removed by someone else).
    void Forget(uint64_t seq);

    // The message's bytes; nullopt with errno kept when it cannot be read.
    std::optional<std::string> Read(const std::string& name) const;
    // Removes an acknowledged file; an empty string, else why not.
    std::string Remove(const std::string& name) const;
    // Moves the file to refused/ and writes `reason` (lines of text) beside it as
    // "<name>.reason". Returns where it went ("refused/<name>"), or nullopt with
    // `error` set when it stays where it is.
    std::optional<std::string> SetAside(const std::string& name, const std::string& reason, std::string& error) const;

private:
    std::string directory_;
    std::chrono::steady_clock::time_point lastScan_;
    mutable std::mutex mutex_;  // the list is shared with the pushing threads
    std::map<uint64_t, std::string> waiting_;
};

}  // namespace cvnclient::mqtt
