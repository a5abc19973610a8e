// The object text of an audit record ("<ObjectType>..</ObjectType><ObjectName>..</ObjectName>"),
// read as XML by the audit library: a record text converted from the ANSI
// code page (UTF-8 and GBK) as the name, and any wide text as the type. Wrapped
// in a root it must be XML 1.0 to the letter and parse back with pugixml.
// Input: the record text (up to its first NUL), then the type as UTF-16LE units (up to a NUL unit).
#include "contract/abi.h"
#include "report/CHostResAudit.h"
#include "tests/fuzz/targets/FuzzEnv.h"
#include "tests/fuzz/targets/XmlCheck.h"

// The audit writer's object file also holds the outbox, which hands texts to
// the host's libraries; the target never writes a record.
extern "C" {
int32_t MQPushMessage(const char16_t*, const char16_t*, uint32_t) { std::abort(); }
int32_t CorvaneWriteLogW(int32_t, const char16_t*, const char16_t*, const char16_t*, const char16_t*, const char16_t*) {
    std::abort();
}
int32_t CorvaneWrite3x1LogW(int32_t, const char16_t*, const char16_t*, const char16_t*, int32_t, const char16_t*,
                            int32_t) {
    std::abort();
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Environment utf8("UTF-8"), gbk("GBK");
    const auto part = fuzz::Parts(fuzz::Text(data, size), 2);
    const std::u16string type = fuzz::Utf16Units(part[1]);

    const std::vector<std::u16string> names = {u"ObjectType", u"ObjectName"};
    for (fuzz::Environment* e : {&utf8, &gbk}) {
        const std::u16string name = e->codePage->AnsiToWide(part[0]);
        for (const std::u16string_view t : {std::u16string_view(u"主机软件信息"), std::u16string_view(type)}) {
            const std::u16string object = CHostResAudit::BuildAuditObject(t, name);
            fuzz::RequireElements(object, names);
            fuzz::RequireParsesBack(object, names);
        }
    }
    return 0;
}
