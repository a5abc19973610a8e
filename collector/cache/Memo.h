// Results by key, each kept with its fingerprint (Fingerprint.h): a source
// whose inputs have not changed answers from what it read last time, for the
// cost of a stat per input.
//
// Memos are used in one direction only (an outer read asks inner memos, never
// the other way), so their locks cannot deadlock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collector/cache/Fingerprint.h"
#include "collector/cache/StoredResults.h"

namespace cvncollector::cache {

// How often memos reused a result, read one, and took one from the cache
// directory, over the process (tests, diagnostics).
struct Activity {
    uint64_t reuses = 0, reads = 0, stored = 0;
};
Activity CountedActivity();
void CountReuse();
void CountRead();
void CountStored();

// Makes every memo drop what it holds in memory at its next use, as a new
// process starts (tests of what is kept in files).
void ForgetInMemory();
uint64_t MemoryGeneration();

// Holds at most `capacity` results; the least recently used goes, in constant
// time. Thread-safe: one lock per memo, held while a result is checked or read,
// so two threads asking for one result read it once.
template <class V>
class Memo {
public:
    explicit Memo(size_t capacity = 4, std::optional<Persistence<V>> persistence = std::nullopt)
        : capacity_(capacity == 0 ? 1 : capacity), persistence_(std::move(persistence)) {}
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;

    // Room for at least `capacity` results from now on. A memo of one result
    // per input file is sized by the reader from the count of those files:
    // bounded by a constant, a pass over more files than that would evict each
    // result before the next pass asks for it again, and find none.
    void HoldAtLeast(size_t capacity) {
        std::lock_guard lock(mutex_);
        if (capacity > capacity_) capacity_ = capacity;
    }
    size_t Capacity() const {
        std::lock_guard lock(mutex_);
        return capacity_;
    }
    size_t Size() const {
        std::lock_guard lock(mutex_);
        return order_.size();
    }

    // The result of `key`: the kept one when its inputs are unchanged, else
    // `read(value)` on a fresh value.
    template <class Read>
    std::shared_ptr<const V> Get(const std::string& key, Read&& read) {
        Recorder* outer = Recorder::Current();
        std::lock_guard lock(mutex_);
        if (const uint64_t generation = MemoryGeneration(); generation != generation_) {
            byKey_.clear();
            order_.clear();
            stored_.reset();
            generation_ = generation;
        }
        const auto found = byKey_.find(std::string_view(key));
        if (found != byKey_.end()) {
            Entry& kept = *found->second;
            if ((outer != nullptr && outer->Uses(kept.inputs.get())) || kept.inputs->Unchanged()) {
                order_.splice(order_.begin(), order_, found->second);
                if (outer != nullptr) outer->Use(kept.inputs);
                CountReuse();
                return kept.value;
            }
        } else if (persistence_) {
            if (auto stored = TakeStored(key)) {
                if (outer != nullptr) outer->Use(stored->inputs);
                CountStored();
                Keep(key, stored->value, stored->inputs);
                return stored->value;
            }
        }
        CountRead();
        auto value = std::make_shared<V>();
        std::shared_ptr<const Fingerprint> inputs;
        {
            Recorder recorder;
            read(*value);
            inputs = recorder.Finish();
        }
        if (outer != nullptr) outer->Use(inputs);
        // Kept even when not cacheable: the enclosing read may ask again.
        Keep(key, value, inputs);
        if (persistence_) Store();
        return value;
    }

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const V> value;
        std::shared_ptr<const Fingerprint> inputs;
    };
    using Order = std::list<Entry>;  // the most recently used first

    struct StoredValue {
        std::shared_ptr<const V> value;
        std::shared_ptr<const Fingerprint> inputs;
    };

    void Keep(const std::string& key, std::shared_ptr<const V> value, std::shared_ptr<const Fingerprint> inputs) {
        if (const auto found = byKey_.find(std::string_view(key)); found != byKey_.end()) {
            found->second->value = std::move(value);
            found->second->inputs = std::move(inputs);
            order_.splice(order_.begin(), order_, found->second);
            return;
        }
        order_.push_front(Entry{key, std::move(value), std::move(inputs)});
        byKey_.emplace(std::string_view(order_.front().key), order_.begin());
        while (order_.size() > capacity_) {
            byKey_.erase(std::string_view(order_.back().key));
            order_.pop_back();
        }
    }

    // The kept result of `key` in the file, when its inputs are unchanged. The
    // file is read once; what is taken from it is the memo's own from then on.
    std::optional<StoredValue> TakeStored(const std::string& key) {
        if (!stored_) {
            stored_.emplace();
            for (StoredResult& r : LoadStored(persistence_->name)) {
                std::string storedKey = r.key;
                stored_->insert_or_assign(std::move(storedKey), std::move(r));
            }
        }
        const auto found = stored_->find(key + StoredKeySuffix());
        if (found == stored_->end()) return std::nullopt;
        const StoredResult result = std::move(found->second);
        stored_->erase(found);
        if (!result.inputs->Unchanged()) return std::nullopt;
        auto value = std::make_shared<V>();
        if (!persistence_->decode(result.value, *value)) return std::nullopt;
        return StoredValue{std::move(value), result.inputs};
    }
    // Writes the file anew after a read: the cacheable results in memory, the
    // most recently used first, then those of the file not taken yet.
    void Store() {
        const std::string suffix = StoredKeySuffix();
        std::vector<StoredResult> results;
        std::unordered_set<std::string> mine;
        for (const Entry& entry : order_) {
            if (!entry.inputs->Cacheable()) continue;
            StoredResult r{entry.key + suffix, entry.inputs, {}};
            persistence_->encode(*entry.value, r.value);
            mine.insert(r.key);
            results.push_back(std::move(r));
        }
        if (stored_) {
            for (const auto& [storedKey, result] : *stored_) {
                if (results.size() >= capacity_) break;
                if (mine.count(storedKey) == 0) results.push_back(result);
            }
        }
        SaveStored(persistence_->name, results);
    }

    size_t capacity_;
    const std::optional<Persistence<V>> persistence_;
    mutable std::mutex mutex_;
    Order order_;
    // Views of the keys in order_, whose nodes stay where they are.
    std::unordered_map<std::string_view, typename Order::iterator> byKey_;
    uint64_t generation_ = MemoryGeneration();
    std::optional<std::map<std::string, StoredResult>> stored_;  // of the file, not taken yet
};

}  // namespace cvncollector::cache
