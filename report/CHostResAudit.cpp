/*
 * Turns software, hardware and base-information changes into audit records with a Chinese sentence
 * each. The Audit methods pick the wording from an action code or mask and convert the record's
 * fields with Wide; Write then wraps type and name as XML and calls hostres::WriteAudit. That
 * function queues the record in the active outbox, or calls the host's log directly when none is
 * set.
 */
#include "report/CHostResAudit.h"

#include "report/Outbox.h"
#include "report/ReportText.h"

namespace {

// Every record of this writer has the same level, category, result and mark.
constexpr int32_t kAuditLevel = 6;
constexpr char16_t kCategory[] = u"zjzt";
constexpr char16_t kSucceeded[] = u"成功";
constexpr char16_t kMark[] = u"a";

constexpr uint32_t kActionAdd = 0;
constexpr uint32_t kActionDelete = 1;
constexpr uint32_t kActionUpdate = 2;

}  // namespace

std::u16string CHostResAudit::BuildAuditObject(std::u16string_view objectType, std::u16string_view objectName) {
    std::u16string text;
    // The fixed tags take 12 + 25 + 13 = 50 units, so 52 covers them when nothing needs escaping;
    // escaped values can be longer, and the string then grows by itself.
    text.reserve(objectType.size() + objectName.size() + 52);
    // The object is read as XML: a name holding markup must not add elements to it.
    text += u"<ObjectType>";
    text += hostres::XmlEscapeWide(objectType);
    text += u"</ObjectType><ObjectName>";
    text += hostres::XmlEscapeWide(objectName);
    text += u"</ObjectName>";
    return text;
}

void CHostResAudit::Write(std::u16string_view objectType, std::u16string_view objectName,
                          const std::u16string& message) {
    const std::u16string object = BuildAuditObject(objectType, objectName);
    hostres::WriteAudit(kAuditLevel, kCategory, object.c_str(), message.c_str(), kSucceeded, kMark);
}

int CHostResAudit::AuditSoftware(uint32_t action, const hostres::RecordList<_HostSoftware>& list) {
    if (action == kActionUpdate) return 0;
    const std::u16string_view prefix = action == kActionAdd ? u"添加软件：" : u"删除软件：";
    for (const _HostSoftware& software : list) {
        const std::u16string name = Wide(software.SoftwareName);
        Write(u"主机软件信息", name, std::u16string(prefix) + name);
    }
    return 1;
}

int CHostResAudit::AuditHardware(uint32_t action, const hostres::RecordList<_DeviceInfo>& list) {
    const std::u16string_view prefix = action == kActionAdd      ? u"添加硬件："
                                       : action == kActionDelete ? u"删除硬件："
                                                                 : u"硬件状态改变：";
    for (const _DeviceInfo& device : list) {
        const std::u16string name = Wide(device.HardwareName);
        Write(u"主机硬件信息", name, std::u16string(prefix) + name + u"。当前状态：" + Wide(device.HardwareState));
    }
    return 1;
}

int CHostResAudit::AuditBaseInfo(uint32_t mask, const _HostBaseInfo* record) {
    // A null record writes nothing and still gives 1, so the result does not tell whether a record
    // was written.
    if (record == nullptr) return 1;
    std::u16string sentence;
    // The order of the tests decides, not the bit order: mask 0x06 writes the IP sentence, because
    // 0x04 is tested before 0x02, and the operating-system change gets no record.
    if (mask & 0x01) sentence = u"主机名称更改为：" + Wide(record->HostName);
    else if (mask & 0x20) sentence = u"部门名称更改为：" + Wide(record->Department);
    else if (mask & 0x04) sentence = u"主机IP更改为：" + Wide(record->IP);
    else if (mask & 0x08) sentence = u"主机MAC更改为：" + Wide(record->MAC);
    else if (mask & 0x02) sentence = u"主机操作系统更改为：" + Wide(record->SystemVersion);
    else if (mask & 0x10) sentence = u"主机负责人更改为：" + Wide(record->Username);
    Write(u"主机基本信息", sentence, sentence);
    return 1;
}
