/*
 * Keeps process-wide atomics shared by the memos: three tallies and a generation number.
 * ForgetInMemory only raises the number; a memo compares it in its next Get and clears itself
 * there.
 */
#include "collector/cache/Memo.h"

#include <atomic>

namespace cvncollector::cache {

namespace {

std::atomic<uint64_t> reuses{0}, reads{0}, stored{0};
std::atomic<uint64_t> generation{0};

}  // namespace

void ForgetInMemory() { generation.fetch_add(1); }
uint64_t MemoryGeneration() { return generation.load(std::memory_order_relaxed); }

Activity CountedActivity() { return Activity{reuses.load(), reads.load(), stored.load()}; }
void CountReuse() { reuses.fetch_add(1, std::memory_order_relaxed); }
void CountRead() { reads.fetch_add(1, std::memory_order_relaxed); }
void CountStored() { stored.fetch_add(1, std::memory_order_relaxed); }

}  // namespace cvncollector::cache
