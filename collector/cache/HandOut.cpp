#include "collector/cache/HandOut.h"

#include <cstdlib>

namespace cvncollector::cache {

namespace {

thread_local HandOut* current = nullptr;

}  // namespace

HandOut::HandOut(const void* target, size_t recordSize, Mode mode)
    : target_(target), recordSize_(recordSize), mode_(mode), outer_(current) {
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
    return armed != nullptr && !armed->filled_ && armed->target_ == target && armed->recordSize_ == recordSize
               ? armed
               : nullptr;
}

void HandOut::Fill(const PackedRecords& packed, size_t packedSize) {
    filled_ = true;
    stamp_ = packed.stamp;
    if (mode_ == Mode::GenerationOnly) return;
    items_ = new void*[packed.count + 1];
    size_t at = 0;
    for (size_t i = 0; i < packed.count; ++i) {
        void* record = std::malloc(recordSize_);
        if (record == nullptr) break;
        UnpackLeading(packed.bytes, at, record, recordSize_, packedSize);
        items_[count_++] = record;
    }
}

}  // namespace cvncollector::cache
