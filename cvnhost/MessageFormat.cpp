#include "cvnhost/MessageFormat.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "common/Text.h"

namespace cvnclient {
namespace {

constexpr std::u16string_view kTypeMark = u"CLIENT-HOSTRES-";

pugi::xml_attribute FirstAction(const pugi::xml_node& root) {
    struct Finder : pugi::xml_tree_walker {
        pugi::xml_attribute found;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() != pugi::node_element) return true;
            found = node.attribute("action");
            return !found;
        }
    } finder;
    const_cast<pugi::xml_node&>(root).traverse(finder);
    return finder.found;
}

// Past this many characters a message's action is read off its tags rather
// than a parsed document: a first inventory's software report is megabytes of
// text, and its document tree several times that.
constexpr size_t kParsedWholeUpTo = size_t{256} << 10;

// The value of the first "action" attribute in the start tags of `text`, read
// without building a tree; nullopt where the text is not as the plug-in writes
// it (then the document is parsed). Comments, processing instructions and
// CDATA sections are passed over.
std::optional<std::string> ScannedFirstAction(std::u16string_view text) {
    size_t i = 0;
    const auto skipPast = [&](std::u16string_view end) {
        const size_t at = text.find(end, i);
        if (at == std::u16string_view::npos) return false;
        i = at + end.size();
        return true;
    };
    const auto isSpace = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while ((i = text.find(u'<', i)) != std::u16string_view::npos) {
        const std::u16string_view rest = text.substr(i);
        if (rest.starts_with(u"<?")) {
            if (!skipPast(u"?>")) return std::nullopt;
        } else if (rest.starts_with(u"<!--")) {
            if (!skipPast(u"-->")) return std::nullopt;
        } else if (rest.starts_with(u"<![CDATA[")) {
            if (!skipPast(u"]]>")) return std::nullopt;
        } else if (rest.starts_with(u"<!") || rest.starts_with(u"</")) {
            const size_t end = text.find_first_of(u"[>", i);
            if (end == std::u16string_view::npos || text[end] == u'[') return std::nullopt;
            i = end + 1;
        } else {
            ++i;
            while (i < text.size() && !isSpace(text[i]) && text[i] != u'>' && text[i] != u'/') ++i;
            for (;;) {
                while (i < text.size() && isSpace(text[i])) ++i;
                if (i >= text.size()) return std::nullopt;
                if (text[i] == u'>' || text[i] == u'/') break;
                const size_t nameStart = i;
                while (i < text.size() && !isSpace(text[i]) && text[i] != u'=') ++i;
                const std::u16string_view name = text.substr(nameStart, i - nameStart);
                while (i < text.size() && isSpace(text[i])) ++i;
                if (i >= text.size() || text[i] != u'=') return std::nullopt;
                ++i;
                while (i < text.size() && isSpace(text[i])) ++i;
                if (i >= text.size() || (text[i] != u'"' && text[i] != u'\'')) return std::nullopt;
                const size_t close = text.find(text[i], i + 1);
                if (close == std::u16string_view::npos) return std::nullopt;
                const std::u16string_view value = text.substr(i + 1, close - i - 1);
                i = close + 1;
                if (name != u"action") continue;
                if (value.find_first_of(u"&<") != std::u16string_view::npos) return std::nullopt;
                return Utf16ToUtf8(value);
            }
            if (!skipPast(u">")) return std::nullopt;
        }
    }
    return std::string();
}

void MessageToObserver(const PushedMessage& message, void* context) {
    static_cast<RunReport*>(context)->OnMessage(message);
}

void AuditToObserver(bool written, std::string_view error, void* context) {
    static_cast<RunReport*>(context)->OnAudit(written, error);
}

std::string Padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string Line(const char* label, const std::string& value) { return "  " + Padded(label, 25) + value + "\n"; }

}  // namespace

std::string Messages(uint64_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

namespace {}  // namespace

std::string ShortMessageType(std::u16string_view type) {
    const size_t mark = type.rfind(kTypeMark);
    if (mark != std::u16string_view::npos && mark + kTypeMark.size() < type.size())
        type.remove_prefix(mark + kTypeMark.size());
    return Utf16ToUtf8(type);
}

FormattedMessage FormatMessage(std::u16string_view text, bool indent) {
    FormattedMessage out;
    if (!indent && text.size() > kParsedWholeUpTo) {
        if (std::optional<std::string> action = ScannedFirstAction(text)) {
            out.action = std::move(*action);
            return out;
        }
    }
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size() * sizeof(char16_t), pugi::parse_default, pugi::encoding_utf16_le);
    if (!parsed) {
        out.xmlError = std::string(parsed.description()) + " at character " + std::to_string(parsed.offset);
        if (indent) out.body = Utf16ToUtf8(text) + "\n";
        return out;
    }
    out.action = FirstAction(doc).value();
    if (indent) {
        std::ostringstream xml;
        doc.save(xml, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
        out.body = xml.str();
    }
    return out;
}

std::string MessageHeader(unsigned long long sequence, std::string_view shortType, std::string_view action,
                          std::string_view fileName) {
    char number[32];
    std::snprintf(number, sizeof number, "%06llu", sequence);
    std::string header = "--- message " + std::string(number) + " " + std::string(shortType) +
                         " action=" + (action.empty() ? std::string("-") : std::string(action));
    if (!fileName.empty()) header += " mq/" + std::string(fileName);
    return header + "\n";
}

void RunReport::Observe() {
    SetMessageObserver(&MessageToObserver, this);
    SetAuditObserver(&AuditToObserver, this);
}

void RunReport::StopObserving() {
    SetMessageObserver(nullptr, nullptr);
    SetAuditObserver(nullptr, nullptr);
}

void RunReport::OnMessage(const PushedMessage& message) {
    const std::string type = ShortMessageType(message.type);
    if (!message.stored) {
        bool first;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.refusedPushes;
            first = !counts_.lastPushRefused;
            counts_.lastPushRefused = true;
        }
        // Once per spell of refusals: the plug-in tries again, in order, at its next pass.
        if (first) {
            std::fprintf(stderr, "cvnhost: message %s not stored: %s; the plug-in keeps it and tries again\n",
                         type.c_str(), std::string(message.error).c_str());
        }
        return;
    }
    const FormattedMessage formatted = FormatMessage(message.text, print_);
    bool recovered;
    uint64_t refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.stored[{type, formatted.action}];
        ++counts_.storedTotal;
        recovered = counts_.lastPushRefused;
        refused = counts_.refusedPushes;
        counts_.lastPushRefused = false;
    }
    if (recovered) std::fprintf(stderr, "cvnhost: the spool takes messages again (%" PRIu64 " refused)\n", refused);
    if (print_) {
        std::string out = MessageHeader(message.sequence, type, formatted.action, message.fileName);
        if (!formatted.xmlError.empty()) out += "(not well-formed XML: " + formatted.xmlError + ")\n";
        out += formatted.body;
        // Under the spool's lock: the messages come out whole and in the order of their numbers.
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
}

void RunReport::OnAudit(bool written, std::string_view error) {
    bool say;
    uint64_t refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (written) {
            ++counts_.auditWritten;
            say = counts_.lastAuditRefused;
        } else {
            ++counts_.auditRefused;
            say = !counts_.lastAuditRefused;
        }
        counts_.lastAuditRefused = !written;
        refused = counts_.auditRefused;
    }
    if (!say) return;
    if (written) {
        std::fprintf(stderr, "cvnhost: audit records are written again (%" PRIu64 " refused)\n", refused);
    } else {
        std::fprintf(stderr, "cvnhost: audit record not written: %s; the plug-in keeps it and tries again\n",
                     std::string(error).c_str());
    }
}

void RunReport::OnPluginError(std::string_view message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (counts_.pluginErrors++ == 0) counts_.firstPluginError = message;
    counts_.lastPluginError = message;
}

RunReport::Counts RunReport::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

std::string RunReport::Failures(const Counts& counts, const ScanProgress& scan) {
    std::string out;
    const auto add = [&](const std::string& text) { out += (out.empty() ? "" : ", ") + text; };
    if (counts.lastPushRefused) add("messages not taken by the spool");
    if (counts.lastAuditRefused) add("audit records not written");
    if (scan.lastState == 3) add("the tables cannot be initialised");
    for (const std::string& name : counts.movedAside) add("a damaged database was moved aside as " + name);
    if (counts.delivery && counts.delivery->refused > 0)
        add(Messages(counts.delivery->refused) + " refused by the broker (set aside in mq/refused/)");
    return out;
}

std::string RunReport::Summary(const Counts& counts, const ScanProgress& scan, double seconds,
                               const std::string& result) {
    char head[96];
    std::snprintf(head, sizeof head, "cvnhost: summary of the run (%.1f s)\n", seconds);
    std::string out = head;

    std::string state;
    if (scan.inventoryPass > 0) {
        state = "first complete inventory after pass " + std::to_string(scan.inventoryPass);
        if (scan.lastState == 1 && scan.lastPass > scan.inventoryPass)
            state += ", " + std::to_string(scan.lastPass) + " passes in all";
    } else if (scan.lastState == 0) {
        state = "no pass ended";
    } else if (scan.lastState == 3) {
        state = "the tables cannot be initialised: nothing scanned";
    } else {
        state = std::to_string(scan.lastPass) + " pass" + (scan.lastPass == 1 ? "" : "es") +
                " ended, no complete inventory yet";
    }
    out += Line("scan", state);

    out += Line("messages stored", std::to_string(counts.storedTotal));
    size_t typeWidth = 0, actionWidth = 0;
    for (const auto& [key, n] : counts.stored) {
        typeWidth = std::max(typeWidth, key.first.size());
        actionWidth = std::max(actionWidth, (key.second.empty() ? std::string("-") : key.second).size());
    }
    for (const auto& [key, n] : counts.stored) {
        out += "    " + Padded(key.first, typeWidth + 2) +
               Padded(key.second.empty() ? std::string("-") : key.second, actionWidth + 2) + std::to_string(n) + "\n";
    }
    out += Line("messages refused",
                std::to_string(counts.refusedPushes) +
                    (counts.lastPushRefused ? " (the last one too: the plug-in keeps what was not taken)" : ""));
    out += Line("audit records written", std::to_string(counts.auditWritten));
    out += Line("audit records refused",
                std::to_string(counts.auditRefused) +
                    (counts.lastAuditRefused ? " (the last one too: the plug-in keeps what was not written)" : ""));
    std::string errors = std::to_string(counts.pluginErrors);
    if (!counts.firstPluginError.empty()) errors += ", the first: " + counts.firstPluginError;
    out += Line("plug-in error log lines", errors);
    out +=
        Line("tables failing", std::to_string(scan.failingReports) + " report" + (scan.failingReports == 1 ? "" : "s") +
                                   " of scan state 3" + (scan.lastState == 3 ? ", still failing" : ""));
    for (const std::string& name : counts.movedAside) out += Line("damaged database", "moved aside as " + name);
    if (const auto& d = counts.delivery) {
        out += Line("broker", d->broker);
        out += Line("messages broker took", std::to_string(d->taken));
        out += Line(
            "messages broker refused",
            std::to_string(d->refused) + (d->refused > 0 ? " (set aside in mq/refused/, each with its reason)" : ""));
        out += Line("messages still waiting",
                    std::to_string(d->waiting) + (d->waiting > 0 ? " (in mq/, for the broker)" : ""));
    }
    out += Line("result", result);
    return out;
}

}  // namespace cvnclient
