// The records of one change as a listener sees them, valid for the length of
// the call: a list of pointers, so a scan hands the collector's records on in
// place instead of copying lists of fixed-width records; or a list that
// expands each record as it is read, so that a large list kept packed is
// never whole in its full width.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

namespace hostres {

template <class Record>
class RecordList {
    // Record `index` of an expanding list's source, written into `out`.
    using Expand = void (*)(const void* source, size_t index, Record& out);
    struct Expanded {
        Record record;
        size_t index = SIZE_MAX;
    };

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
        iterator(const RecordList* list, size_t index) : list_(list), index_(index) {}
        // A copy expands into a record of its own.
        iterator(const iterator& other) : at_(other.at_), list_(other.list_), index_(other.index_) {}
        iterator& operator=(const iterator& other) {
            at_ = other.at_;
            list_ = other.list_;
            index_ = other.index_;
            return *this;
        }
        // In an expanding list the record lasts until the iterator moves on.
        reference operator*() const { return list_ == nullptr ? **at_ : list_->ExpandInto(window_, index_); }
        pointer operator->() const { return &**this; }
        iterator& operator++() {
            if (list_ == nullptr) ++at_;
            else ++index_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        difference_type operator-(const iterator& other) const {
            return list_ == nullptr ? at_ - other.at_
                                    : static_cast<difference_type>(index_) - static_cast<difference_type>(other.index_);
        }
        bool operator==(const iterator& other) const {
            return list_ == nullptr ? at_ == other.at_ : index_ == other.index_;
        }

    private:
        const Record* const* at_ = nullptr;
        const RecordList* list_ = nullptr;
        size_t index_ = 0;
        mutable std::unique_ptr<Expanded> window_;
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
    // `count` records that `expand` writes from `source` (which outlives the
    // list) as they are read.
    RecordList(size_t count, const void* source, Expand expand) : source_(source), expand_(expand), count_(count) {}
    RecordList(const RecordList& other)
        : owned_(other.owned_),
          items_(other.items_),
          source_(other.source_),
          expand_(other.expand_),
          first_(other.first_),
          count_(other.count_) {
        if (!owned_.empty()) items_ = owned_;
    }
    RecordList& operator=(const RecordList&) = delete;

    size_t size() const { return Expanding() ? count_ : items_.size(); }
    bool empty() const { return size() == 0; }
    // In an expanding list a record read so lasts for the next three such reads.
    const Record& operator[](size_t i) const {
        if (!Expanding()) return *items_[i];
        if (!recent_) recent_ = std::make_shared<std::array<Expanded, kRecent>>();
        for (Expanded& e : *recent_)
            if (e.index == i) return e.record;
        Expanded& e = (*recent_)[nextRecent_++ % kRecent];
        expand_(source_, first_ + i, e.record);
        e.index = i;
        return e.record;
    }
    const Record& front() const { return (*this)[0]; }
    iterator begin() const { return Expanding() ? iterator(this, 0) : iterator(items_.data()); }
    iterator end() const { return Expanding() ? iterator(this, count_) : iterator(items_.data() + items_.size()); }
    // `count` records from `first` on, borrowing this list's pointers (or source).
    RecordList Part(size_t first, size_t count) const {
        if (!Expanding()) return RecordList(items_.subspan(first, count));
        RecordList part(count, source_, expand_);
        part.first_ = first_ + first;
        return part;
    }
    // A copy of every record (for callers that keep them).
    std::vector<Record> ToVector() const {
        std::vector<Record> copy;
        copy.reserve(size());
        for (const Record& r : *this) copy.push_back(r);
        return copy;
    }

private:
    static constexpr size_t kRecent = 4;

    bool Expanding() const { return expand_ != nullptr; }
    const Record& ExpandInto(std::unique_ptr<Expanded>& window, size_t index) const {
        if (!window) window = std::make_unique<Expanded>();
        if (window->index != index) {
            expand_(source_, first_ + index, window->record);
            window->index = index;
        }
        return window->record;
    }

    std::vector<const Record*> owned_;
    std::span<const Record* const> items_;
    const void* source_ = nullptr;
    Expand expand_ = nullptr;
    size_t first_ = 0;
    size_t count_ = 0;
    mutable std::shared_ptr<std::array<Expanded, kRecent>> recent_;
    mutable size_t nextRecent_ = 0;
};

}  // namespace hostres
