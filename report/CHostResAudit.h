// The audit writer: Chinese-language records for operators about software and
// hardware changes and a changed terminal identity. A caller creates one for
// the occasion, makes one call and lets it go.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/CollectorRecords.h"
#include "platform/Env.h"
#include "platform/RecordList.h"

class CHostResAudit {
public:
    // Record texts are in the platform's ANSI code page; the writer needs it to
    // turn them into the UTF-16 of the audit library.
    explicit CHostResAudit(hostres::ICodePage& codePage) : codePage_(codePage) {}
    virtual ~CHostResAudit() = default;

    CHostResAudit(const CHostResAudit&) = delete;
    CHostResAudit& operator=(const CHostResAudit&) = delete;

    // One record per entry for added (0) and removed (any other) software;
    // updates (2) are not audited and give 0.
    int AuditSoftware(uint32_t action, const hostres::RecordList<_HostSoftware>& list);
    // One record per device: added (0), removed (1) or state changed (other).
    int AuditHardware(uint32_t action, const hostres::RecordList<_DeviceInfo>& list);
    // One record for the first flag of the mask in the audit's order of concern.
    int AuditBaseInfo(uint32_t mask, const _HostBaseInfo* record);

    // "<ObjectType>type</ObjectType><ObjectName>name</ObjectName>", both values
    // escaped as report texts are.
    static std::u16string BuildAuditObject(std::u16string_view objectType, std::u16string_view objectName);

private:
    void Write(std::u16string_view objectType, std::u16string_view objectName, const std::u16string& message);
    template <size_t N>
    std::u16string Wide(const char (&field)[N]) {
        return codePage_.AnsiToWideMarked(hostres::FieldText(field));
    }

    hostres::ICodePage& codePage_;
};
