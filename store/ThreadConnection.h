// Kept connections: each thread of the plug-in talks to the snapshot database
// through one connection of its own, opened on first use and kept, so the
// schema is read once and every statement is compiled once per thread.
#pragma once

#include <cstdint>
#include <string>

#include "store/HostResDB.h"

namespace hostres {

// The calling thread's connection to the database at `path` (UTF-8), opened
// on first use in WAL mode with synchronous=NORMAL: a commit costs no sync
// until a checkpoint, and a power cut can lose only the last commits, whose
// changes are then found again and reported once more. A file that was
// removed or replaced since the connection opened gets a new connection.
// Throws HostResDBException when the database cannot be opened.
HostResDB& ThreadConnection(const std::string& path);

// Counts the times a kept connection found its file removed or replaced
// (another file, or none, at its path): the tables the plug-in made are then
// gone and must be made again.
uint64_t DatabaseReplacements() noexcept;

// Closes the calling thread's connections (every plug-in thread calls it on
// its way out; tests call it to start from no connection).
void CloseThreadConnections() noexcept;

// The stop check of every kept connection's busy wait (null: none).
void SetConnectionStopCheck(bool (*stopRequested)()) noexcept;
// What that check says now: the plug-in is stopping, so long work gives up.
bool StopRequested() noexcept;

// The busy timeout of connections opened from now on (60000 ms unless changed;
// tests of a locked database shorten it).
void SetConnectionBusyTimeout(int milliseconds) noexcept;

}  // namespace hostres
