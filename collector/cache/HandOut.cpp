#include "collector/cache/HandOut.h"

#include <cstdlib>

namespace cvncollector::cache {

namespace {

thread_local HandOut* current = nullptr;

}  // namespace

HandOut::HandOut(const void* target, size_t recordSize, Mode mode)
    : target_(target), sourceSize_(recordSize), recordSize_(recordSize), mode_(mode), outer_(current) {
    current = this;
}

HandOut::~HandOut() {
    current = outer_;
    if (items_ != nullptr) {
        for (int64_t i = 0; i < count_; ++i) std::free(items_[i]);
        delete[] items_;
    }
}

HandOut* HandOut::For(const void* target, size_t recordSize) {
    HandOut* armed = current;
    return armed != nullptr && !armed->filled_ && armed->target_ == target && armed->sourceSize_ == recordSize
               ? armed
               : nullptr;
}

void HandOut::Redirect(const void* target, size_t recordSize) {
    if (recordSize < recordSize_) return;  // records cannot begin with longer ones
    target_ = target;
    sourceSize_ = recordSize;
}

void HandOut::Fill(const PackedRecords& packed) {
    filled_ = true;
    stamp_ = packed.stamp;
    if (mode_ == Mode::GenerationOnly) return;
    items_ = new void*[packed.count + 1];
    size_t at = 0;
    for (size_t i = 0; i < packed.count; ++i) {
        void* record = std::malloc(recordSize_);
        if (record == nullptr) break;
        UnpackPrefix(packed.bytes, at, record, sourceSize_, recordSize_);
        items_[count_++] = record;
    }
}

}  // namespace cvncollector::cache
