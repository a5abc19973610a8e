// The records of one change as a listener sees them, valid for the length of
// the call: a list of pointers, so a scan hands the collector's records on in
// place instead of copying lists of fixed-width records.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

namespace hostres {

template <class Record>
class RecordList {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using pointer = const Record*;
        using reference = const Record&;

        iterator() = default;
        explicit iterator(const Record* const* at) : at_(at) {}
        reference operator*() const { return **at_; }
        pointer operator->() const { return *at_; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++at_;
            return before;
        }
        difference_type operator-(const iterator& other) const { return at_ - other.at_; }
        bool operator==(const iterator& other) const = default;

    private:
        const Record* const* at_ = nullptr;
    };

    RecordList() = default;
    // Every record of a list held by value.
    RecordList(const std::vector<Record>& records) : owned_(records.size()) {  // NOLINT: converts implicitly
        for (size_t i = 0; i < records.size(); ++i) owned_[i] = &records[i];
        items_ = owned_;
    }
    // Records written out at the call (they live to the end of the call's expression).
    RecordList(std::initializer_list<Record> records) : owned_(records.size()) {
        size_t i = 0;
        for (const Record& r : records) owned_[i++] = &r;
        items_ = owned_;
    }
    // The records pointed at, in order.
    explicit RecordList(std::span<const Record* const> pointers) : items_(pointers) {}
    RecordList(const std::vector<const Record*>& pointers) : items_(pointers) {}  // NOLINT: converts implicitly
    // Record* and const Record* are alike in representation and may alias.
    RecordList(const std::vector<Record*>& pointers)  // NOLINT: converts implicitly
        : items_(reinterpret_cast<const Record* const*>(pointers.data()), pointers.size()) {}
    RecordList(const RecordList& other) : owned_(other.owned_), items_(other.items_) {
        if (!owned_.empty()) items_ = owned_;
    }
    RecordList& operator=(const RecordList&) = delete;

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const Record& operator[](size_t i) const { return *items_[i]; }
    const Record& front() const { return *items_.front(); }
    iterator begin() const { return iterator(items_.data()); }
    iterator end() const { return iterator(items_.data() + items_.size()); }
    // `count` records from `first` on, borrowing this list's pointers.
    RecordList Part(size_t first, size_t count) const { return RecordList(items_.subspan(first, count)); }
    // A copy of every record (for callers that keep them).
    std::vector<Record> ToVector() const {
        std::vector<Record> copy;
        copy.reserve(size());
        for (const Record& r : *this) copy.push_back(r);
        return copy;
    }

private:
    std::vector<const Record*> owned_;
    std::span<const Record* const> items_;
};

}  // namespace hostres
