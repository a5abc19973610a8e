// The collector's list of the software records whose fixed fields cut their
// texts (CvnGetHostSoftwareListCut), as a test sets it: installed as the
// software monitor's getter while alive. The lists it hands out are its own
// (the collector double's destroy leaves foreign lists alone), freed with it.
#pragma once

#include <vector>

#include "contract/CollectorRecords.h"
#include "contract/abi.h"
#include "monitors/CHostSoftware.h"

namespace fakes {

class CutSoftwareList {
public:
    CutSoftwareList() {
        active_ = this;
        CHostSoftware::SetCutListForTest(&HandOut);
    }
    ~CutSoftwareList() {
        CHostSoftware::SetCutListForTest(nullptr);
        active_ = nullptr;
        for (ResourceList* list : lists_) {
            for (int64_t i = 0; i < list->count; ++i) delete static_cast<_HostSoftwareFull*>(list->items[i]);
            delete[] list->items;
            delete list;
        }
    }
    CutSoftwareList(const CutSoftwareList&) = delete;
    CutSoftwareList& operator=(const CutSoftwareList&) = delete;

    std::vector<_HostSoftwareFull> records;

private:
    static int32_t HandOut(ResourceList** out) {
        const std::vector<_HostSoftwareFull>& records = active_->records;
        auto* list = new ResourceList{static_cast<int64_t>(records.size()), new void*[records.size() + 1]};
        for (size_t i = 0; i < records.size(); ++i) list->items[i] = new _HostSoftwareFull(records[i]);
        active_->lists_.push_back(list);
        *out = list;
        return 0;
    }
    static inline CutSoftwareList* active_ = nullptr;
    std::vector<ResourceList*> lists_;
};

}  // namespace fakes
