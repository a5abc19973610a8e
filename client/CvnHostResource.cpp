// The collector library of the stand-in host. Until the Linux collector exists
// every getter fails (result 1, no list or record), so scans find nothing to
// change. Each getter is its own function so that a real source can replace one
// at a time. What a getter hands out is freed by its destroy function: a list is
// a ResourceList from new, its item array from new[], each record from malloc.
#include <cstdlib>

#include "platform/abi.h"

namespace {

constexpr int32_t kNotCollected = 1;

int32_t NoList(ResourceList** out) {
    if (out != nullptr) *out = nullptr;
    return kNotCollected;
}

int32_t NoRecord(void** out) {
    if (out != nullptr) *out = nullptr;
    return kNotCollected;
}

}  // namespace

extern "C" {

int32_t CvnGetHostSoftwareList(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostDeviceInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostAccountInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostGroupInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostPatchInstSuccess(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostPatchInstLeak(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostAutoStartInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostDriverInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostPlanInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostIEPluginInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostSPIInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostLoginInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostServiceInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostNetshareInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostArpInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostUsbInfo(ResourceList** out) { return NoList(out); }
int32_t CvnGetHostSysLogList(ResourceList** out, uint32_t) { return NoList(out); }
int32_t CvnGetHostAppLogList(ResourceList** out, uint32_t) { return NoList(out); }

void CvnDestroyResourceList(ResourceList* list) {
    if (list == nullptr) return;
    if (list->items != nullptr) {
        for (int64_t i = 0; i < list->count; ++i) std::free(list->items[i]);
    }
    delete[] list->items;
    delete list;
}

int32_t CvnGetHostHardwareInfo(void** out) { return NoRecord(out); }
int32_t CvnGetHostBaseInfo(void** out) { return NoRecord(out); }
int32_t CvnGetHostSysResource(void** out) { return NoRecord(out); }
int32_t CvnGetHostSafeConfigInfo(void** out) { return NoRecord(out); }
int32_t CvnGetHostSafeStrategyInfo(void** out) { return NoRecord(out); }

void CvnDestroyHardwareInfo(void* record) { std::free(record); }
void CvnDestroyHostBaseInfo(void* record) { std::free(record); }
void CvnDestoryHostSysResource(void* record) { std::free(record); }
void CvnDestroySafeConfigInfo(void* record) { std::free(record); }
void CvnDestroySafeStrategyInfo(void* record) { std::free(record); }

}  // extern "C"
