#include "report/CHostResReport.h"

#include "contract/abi.h"
#include "report/Outbox.h"
#include "report/ReportBodies.h"
#include "report/ReportText.h"

namespace hostres {

// PerCall puts the whole list into one report, PerRecord makes one report per entry, and
// FirstRecord reports entry 0 and leaves the rest out. Always marks the kinds that are sent
// without a list, so Deliver's check for an empty list does not apply to them.
enum class Sending { PerCall, PerRecord, FirstRecord, Always };
// Where the action attribute comes from: Code looks it up from the caller's action number, the two
// Fixed values ignore that number, and InOpening means the opening text already holds the complete
// tag.
enum class ActionText { Code, FixedUpdate, FixedAdd, InOpening };

// The envelope of one kind and how it travels.
struct ReportKind {
    // Except for InOpening, this stops right after the opening quote of the action attribute;
    // BuildAndSend adds the action name, the closing quote and the bracket.
    const char16_t* opening;
    ActionText action;
    // Closes the element of the opening and, for most kinds, also an inner one such as
    // SoftwareInfo. The envelope never opens that inner element, so the body written in between
    // has to.
    const char16_t* closing;
    const char16_t* messageType;
    Sending sending;
    // Decides whether the text also goes to NotifyChangedFuncs, before the push.
    bool subscribers;
    bool echoToDebug = false;  // the whole text goes to the debugger after the push
};

namespace {

// Joins prefix and suffix as adjacent literals at compile time, so the suffix must be a literal
// too and the pointer kept in a ReportKind stays valid for the whole run.
#define MQ_TYPE(suffix) u"EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-" suffix

constexpr ReportKind kBaseInfo{u"<BasicAssetsType action=\"",
                               ActionText::FixedUpdate,
                               u"</BasicAssetsInfo></BasicAssetsType>",
                               MQ_TYPE(u"BASE"),
                               Sending::Always,
                               true};
// The two direct reports share identifiers with the hardware and hardware-summary reports.
constexpr ReportKind kHistory{u"<HistoryInfoType action=\"", ActionText::FixedAdd, u"</HistoryInfo></HistoryInfoType>",
                              MQ_TYPE(u"HARDWARE"),          Sending::Always,      true};
constexpr ReportKind kUserAssets{u"<UserAssetsType action=\"", ActionText::FixedAdd, u"</UserInfo></UserAssetsType>",
                                 MQ_TYPE(u"KEYINFO"),          Sending::Always,      true};

// Writes envelope parts 1 to 3, the body, then parts 5 and 6.
template <class WriteBodyFn>
void WriteReport(ReportWriter& w, const ReportKind& kind, uint32_t action, const char16_t* reporter,
                 WriteBodyFn& writeBody) {
    w.Literal(u"<CorvaneTelkin><AssetsReport>");
    w.Literal(kind.opening);
    switch (kind.action) {
        case ActionText::Code:
            w.Literal(GetActionName(action));
            break;
        case ActionText::FixedUpdate:
            w.Literal(u"Update");
            break;
        case ActionText::FixedAdd:
            w.Literal(u"Add");
            break;
        case ActionText::InOpening:
            break;
    }
    if (kind.action != ActionText::InOpening) w.Literal(u"\">");
    w.Literal(u"<Reporter>");
    w.Wide(reporter);
    w.Literal(u"</Reporter>");
    writeBody(w);
    w.Literal(kind.closing);
    w.Literal(u"</AssetsReport></CorvaneTelkin>");
}

// Writes the report and sends it. Into the outbox a report that outgrows a
// few pieces is only counted at first, then written again straight into its
// entry: the report of a first inventory is never whole in memory.
template <class WriteBodyFn>
void BuildAndSend(Env& env, const ReportKind& kind, uint32_t action, const char16_t* reporter, WriteBodyFn writeBody) {
    Outbox* outbox = ActiveOutbox();
    ReportWriter w(env);
    size_t streamed = 0;
    if (outbox != nullptr) w.StreamTo([&](std::u16string_view piece) { streamed += piece.size(); });
    WriteReport(w, kind, action, reporter, writeBody);
    if (streamed > 0) {
        const size_t units = streamed + w.text().size();
        outbox->AddStreamedReport(kind.messageType, units, kind.subscribers, kind.echoToDebug,
                                  [&](const ReportWriter::Sink& sink) {
                                      ReportWriter again(env);
                                      again.StreamTo(sink);
                                      WriteReport(again, kind, action, reporter, writeBody);
                                      again.Finish();
                                  });
        return;
    }

    const std::u16string& text = w.text();
    if (outbox != nullptr) {
        outbox->AddReport(kind.messageType, text, kind.subscribers, kind.echoToDebug);
        return;
    }
    if (kind.subscribers) NotifyChangedFuncs(text.c_str());
    MQPushMessage(kind.messageType, text.c_str(), static_cast<uint32_t>(text.size() * sizeof(char16_t)));
    if (kind.echoToDebug) env.debug.WriteW(text.c_str());
}

}  // namespace
}  // namespace hostres

using hostres::ReportKind;
using hostres::Sending;

CHostResReport::CHostResReport(hostres::Env& env) : env_(env) {}
CHostResReport::~CHostResReport() = default;

template <class Record>
void CHostResReport::Deliver(const ReportKind& kind, uint32_t action, const hostres::RecordList<Record>& records) {
    if (records.empty()) return;
    auto send = [&](const hostres::RecordList<Record>& part) {
        // The terminal identifier is fetched anew for every report.
        hostres::BuildAndSend(env_, kind, action, KM3316_GetTerminalId(),
                              [&](hostres::ReportWriter& w) { hostres::WriteBody(w, part); });
    };
    switch (kind.sending) {
        case Sending::PerRecord:
            for (size_t i = 0; i < records.size(); ++i) send(records.Part(i, 1));
            break;
        case Sending::FirstRecord:
            send(records.Part(0, 1));
            break;
        case Sending::PerCall:
        case Sending::Always:
            send(records);
            break;
    }
}

// The report types of contract/ResourceTypes.def, each with its envelope.
#define HOSTRES_REPORT(opening, action, closing, type, sending, subscribers, echo, body)                           \
    hostres::ReportKind {                                                                                          \
        opening, hostres::ActionText::action, closing, MQ_TYPE(type), hostres::Sending::sending, subscribers, echo \
    }
#define HOSTRES_DELIVERY(Record) \
    void CHostResReport::OnHostResChanged(uint32_t action, const hostres::RecordList<Record>& records)
#define HOSTRES_LIST_TYPE(Slot, index, Record, getter, Listener, Interface, Monitor, report, show) \
    HOSTRES_DELIVERY(Record) { Deliver(report, action, records); }
#define HOSTRES_RECORD_TYPE HOSTRES_LIST_TYPE
#define HOSTRES_REPORT_TYPE(Record, Listener, report) \
    HOSTRES_DELIVERY(Record) { Deliver(report, action, records); }
#include "contract/ResourceTypes.def"
#undef HOSTRES_DELIVERY
#undef MQ_TYPE

void CHostResReport::OnHostResChanged(uint32_t /*changeMask*/, const _HostBaseInfo* record) {
    // One report per call, whatever the mask says; the body writer gets only the record, so the
    // text does not show which field changed. The 0 is a filler, since this kind's action text is
    // fixed.
    hostres::BuildAndSend(env_, hostres::kBaseInfo, 0, KM3316_GetTerminalId(),
                          [&](hostres::ReportWriter& w) { hostres::WriteBody(w, record); });
}

void CHostResReport::OnHostResChanged(uint32_t logKind, const hostres::RecordList<EventLogRecord>& records) {
    // Without a handler the records are dropped, and the copy into a vector is not made.
    if (eventLogHandler_) eventLogHandler_(logKind, records.ToVector());
}

void CHostResReport::ReportHistoryInfo(const char16_t* hdSerial, const char16_t* osVersion,
                                       const char16_t* osInstallTime) {
    // The action number is again a filler, as the kind always says Add. The pointers are read
    // during this call only, so the caller's strings need to last no longer than that.
    hostres::BuildAndSend(env_, hostres::kHistory, 0, KM3316_GetTerminalId(), [&](hostres::ReportWriter& w) {
        hostres::WriteHistoryBody(w, hdSerial, osVersion, osInstallTime);
    });
}

void CHostResReport::ReportUserAssets(const char16_t* reporter, const char16_t* mac, const char16_t* userIdentity) {
    hostres::BuildAndSend(env_, hostres::kUserAssets, 0, reporter,
                          [&](hostres::ReportWriter& w) { hostres::WriteUserAssetsBody(w, mac, userIdentity); });
}
