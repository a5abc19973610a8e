// How cvnhost shows what the plug-in handed it: pushed messages decoded and
// indented for --print, and the counts of a run for the summary it ends with.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/HostControl.h"
#include "cvnhost/SpoolDelivery.h"

namespace cvnclient {

// "SOFTWARE" for "EB77F0BC-AFD-4617-B08A-CLIENT-HOSTRES-SOFTWARE": the part after
// the last "CLIENT-HOSTRES-", else the whole type (as UTF-8).
std::string ShortMessageType(std::u16string_view type);

struct FormattedMessage {
    std::string action;    // the first "action" attribute in document order; empty when none
    std::string body;      // indented XML (UTF-8, two spaces a level), or the text as it came
    std::string xmlError;  // empty when the text is well-formed XML (or was not parsed)
};
// `indent`: also the indented body (else only the action is read, that of a
// large text off its start tags, without parsing the whole document).
FormattedMessage FormatMessage(std::u16string_view text, bool indent);

// "--- message 000012 SOFTWARE action=Add mq/000012_...-SOFTWARE.xml"
std::string MessageHeader(unsigned long long sequence, std::string_view shortType, std::string_view action,
                          std::string_view fileName);

// "1 message", "250 messages".
std::string Messages(uint64_t n);

// What one run handed to the host and what failed, counted as it happens (the
// observers run on the plug-in's threads), and the summary made of it.
class RunReport {
public:
    explicit RunReport(bool print) : print_(print) {}
    RunReport(const RunReport&) = delete;
    RunReport& operator=(const RunReport&) = delete;

    // Makes this report the observer of the spool and the audit log.
    void Observe();
    // Stops observing: nothing is counted after this.
    void StopObserving();

    void OnMessage(const PushedMessage& message);
    void OnAudit(bool written, std::string_view error);
    void OnPluginError(std::string_view message);

    struct Counts {
        std::map<std::pair<std::string, std::string>, uint64_t> stored;  // (short type, action) -> messages
        uint64_t storedTotal = 0;
        uint64_t refusedPushes = 0;
        bool lastPushRefused = false;
        uint64_t auditWritten = 0;
        uint64_t auditRefused = 0;
        bool lastAuditRefused = false;
        uint64_t pluginErrors = 0;
        std::string firstPluginError;
        std::string lastPluginError;
        std::vector<std::string>
            movedAside;                    // damaged databases the plug-in moved aside in this run (cvnhost fills it)
        std::optional<Delivery> delivery;  // with a broker: what it took (cvnhost fills it)
    };
    Counts Snapshot() const;

    // The failures that make a run's exit status 4 ("" when none): a push or
    // audit record refused last (what the plug-in keeps is not delivered), the
    // tables failing at the end, a damaged database moved aside. Error lines of
    // the plug-in's log alone are not: some say what is only missing here (a
    // table that another component provides).
    static std::string Failures(const Counts& counts, const ScanProgress& scan);
    // The summary of a run, several lines ending in a newline; `result` is its last line's text.
    static std::string Summary(const Counts& counts, const ScanProgress& scan, double seconds,
                               const std::string& result);

private:
    const bool print_;
    mutable std::mutex mutex_;
    Counts counts_;
};

}  // namespace cvnclient
