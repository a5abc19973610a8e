// Results kept across processes: a memo given a Persistence also keeps its
// results in the cache directory of the host's home
// ($CVN_HOST_HOME/collector-cache/<name>.bin), so that a new process on an
// unchanged machine answers from there after checking the inputs, without
// reading them. Such a file holds the fingerprints of the results (every
// input's path, device, inode, mode, size, mtime and ctime) with the results;
// one that cannot be read, was written by another build of the collector or
// does not parse is ignored and written anew. The layout is in StoredResults.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/cache/Fingerprint.h"

namespace cvncollector::cache {

// How a memo's results are written to its file and read back.
template <class V>
struct Persistence {
    std::string name;  // the file: <cache directory>/<name>.bin
    std::function<void(const V&, std::string&)> encode;
    std::function<bool(std::string_view, V&)> decode;  // false: malformed, not used
};

struct StoredResult {
    std::string key;  // the memo's key with StoredKeySuffix()
    std::shared_ptr<const Fingerprint> inputs;
    std::string value;  // as encoded
};

// A kept file is never larger than this; a larger result is not kept.
constexpr size_t kStoredFileLimit = size_t{64} << 20;

// $CVN_HOST_HOME/collector-cache, or "" when the process has no home.
std::string CacheDirectory();
// The results kept in file `name`; none when there is no cache directory or
// the file is not usable.
std::vector<StoredResult> LoadStored(std::string_view name);
// Replaces the file with these results (atomically, mode 0600); removes it
// when there are none. Failures leave the old file or none.
void SaveStored(std::string_view name, const std::vector<StoredResult>& results);
// What a kept result depends on besides its key and inputs: the zone file of
// local times, which a new process may find changed (TZ is in the key already).
std::string StoredKeySuffix();

}  // namespace cvncollector::cache
