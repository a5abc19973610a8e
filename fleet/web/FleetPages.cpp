/*
 * Turns GET requests for the fleet into HTML pages or JSON, read from the store's database. Get
 * checks the limits, takes the lock and picks a handler by path; the handler validates its
 * parameters, queries one page of rows, and builds either a Json value or an HTML body that Layout
 * wraps. Text from records and parameters goes through Escape before it enters markup, and through
 * PercentEncoded first when it is part of a link. A bad parameter ends in 400 and a failed main
 * query in 500. The daily change counts outlive a request; RefreshDays extends them and needs the
 * mutex held.
 */
#include "fleet/web/FleetPages.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <tuple>
#include <vector>

#include "common/DebianVersion.h"
#include "fleet/Decode.h"
#include "fleet/Kinds.h"

namespace cvnfleet::web {

namespace {

using Json = nlohmann::ordered_json;

// An empty Value reads as empty text, so callers cannot tell the two apart.
std::string Str(const Value& v) { return v ? *v : std::string(); }
// An empty Value gives 0, and so does text without a leading number. RefreshDays counts on this
// when it asks for the highest id.
int64_t Int(const Value& v) { return v ? std::strtoll(v->c_str(), nullptr, 10) : 0; }

// One code point of `s` at `i`, or -1 for a byte that does not begin well-formed UTF-8 (then i moves by one).
int32_t NextCodePoint(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3;
    // 0xF0 >> 3 is 30, so 4. A continuation byte such as 0x82, or 0xF8 and above, matches none and
    // gives 0.
    const size_t n = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is refused here, before the loop reads s[i + k].
    if (n == 0 || i + n > s.size()) {
        ++i;
        return -1;
    }
    int32_t c = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        // Only the lead byte is given up, not the bytes after it: for 0xC3 followed by 'A' the
        // caller gets -1 once and then a plain 'A'.
        if ((next & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        c = (c << 6) | (next & 0x3F);
    }
    // Indexed by length: the least code point that needs that many bytes. It rejects overlong
    // forms, for instance C0 AF, which would decode to 0x2F although '/' has a one-byte form.
    static constexpr int32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Surrogates and values past 0x10FFFF, such as F4 90 80 80 for 0x110000, can be spelled in
    // this bit pattern but are not valid UTF-8.
    if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += n;
    return c;
}

// Characters a reader should see named rather than have the page interpret or drop.
bool Hidden(int32_t c) {
    // Control characters except tab and newline, so a carriage return is named too, then DEL with
    // the C1 range, then the noncharacters. The mask drops the lowest bit and the plane, which
    // catches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c < 0xA0) || (c >= 0xFDD0 && c <= 0xFDEF) ||
           (c & 0xFFFE) == 0xFFFE;
}

// The loop has no step of its own, because NextCodePoint moves i by at least one byte on each
// call. What cannot be shown as it is gets a name in `name`; the rest is appended and skips the
// last line of the loop.
std::string Escape(std::string_view text, bool inAttribute) {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const int32_t c = NextCodePoint(text, i);
        char name[32];
        if (c < 0) {
            // A byte that is not UTF-8 is shown by its value: in Latin-1 text the single byte 0xE9
            // comes out as a backslash, x and E9.
            std::snprintf(name, sizeof name, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(text[start])));
        } else if (Hidden(c)) {
            std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
        } else {
            // Both quote characters are replaced, so the result fits an attribute written with
            // either kind.
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\'':
                    out += "&#39;";
                    break;
                default:
                    // The original bytes are copied from start to i, so a character of several
                    // bytes passes through without being encoded again.
                    out.append(text, start, i - start);
            }
            continue;
        }
        // Inside an attribute value a span would be read as text, so there the bare name is used.
        out += inAttribute ? std::string(name) : "<span class=\"cp\">" + std::string(name) + "</span>";
    }
    return out;
}

// For places that cannot hold the span Escape may add: quoted attribute values and the page title.
std::string Attr(std::string_view text) { return Escape(text, true); }

// Keeps the characters RFC 3986 calls unreserved and writes every other byte as a triple. It works
// on bytes, so a space becomes %20 and a two-byte é becomes %C3%A9.
std::string PercentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // The cast matters for kHex[c >> 4] below: where char is signed, a byte from 0x80 up would
        // give a negative index.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// A link with its query; empty values are left out. The result is for an attribute (escaped).
std::string Link(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) {
    // Values are encoded, but path and names are not, so callers pass those as plain literals.
    // With an empty q and page 2, the path /machines gives /machines?page=2.
    std::string url = path;
    char separator = '?';
    for (const auto& [name, value] : query) {
        if (value.empty()) continue;
        url += separator + name + "=" + PercentEncoded(value);
        // Changed only after a value was written, so skipped empty values at the start do not cost
        // the question mark.
        separator = '&';
    }
    // Percent-encoding comes first and escaping last: the separators between parameters have to
    // become character references in the attribute, and the browser turns them back.
    return Attr(url);
}

// By default dump throws on a string that is not UTF-8. The replace handler writes U+FFFD instead,
// so one odd record does not fail the whole answer. An indent of -1 keeps the output on one line.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Answer JsonAnswer(const Json& value) { return {200, "application/json; charset=utf-8", Dump(value)}; }

// Callers put parameter text into the message, as in "no kind ...". It goes out as plain text or
// as a JSON string, not as HTML, which is why it is not escaped here.
Answer Problem(int status, const std::string& text, bool json) {
    if (json) return {status, "application/json; charset=utf-8", Dump(Json{{"error", text}})};
    return {status, "text/plain; charset=utf-8", text + "\n"};
}

// The third argument turns parse exceptions off; broken text then gives a discarded value, which
// is not an object. Empty text, arrays and bare values also end as an empty object, so callers can
// look up and iterate without a check.
Json FieldsOf(const std::string& json) {
    auto parsed = Json::parse(json, nullptr, false);
    return parsed.is_object() ? parsed : Json::object();
}

// The name may be null, since callers pass a kind's `detail` straight in. A field that is missing
// or is not a string, a number for example, gives empty text.
std::string FieldText(const Json& fields, const char* name) {
    if (name == nullptr) return {};
    const auto found = fields.find(name);
    return found != fields.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The path is both the link target and the key that Layout compares with `active`, so a handler
// has to pass it exactly as spelled here to have its entry highlighted.
constexpr const char* kNav[][2] = {{"/machines", "Machines"}, {"/software", "Software"}, {"/changes", "Changes"}};

// Escapes the title itself, in both places, but inserts `body` as it is: callers must have escaped
// what they put there.
std::string Layout(const std::string& title, const std::string& active, const std::string& body) {
    std::string nav;
    for (const auto& [path, name] : kNav)
        nav +=
            std::string("<a href=\"") + path + "\"" + (active == path ? " class=\"active\"" : "") + ">" + name + "</a>";
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\" />"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />"
           "<title>" +
           Attr(title) +
           " - cvnhost fleet</title>"  // RCDATA: no markup inside
           "<link rel=\"icon\" href=\"/static/icon.svg\" type=\"image/svg+xml\" />"
           "<link rel=\"stylesheet\" href=\"/static/page.css\" />"
           "<script src=\"/static/page.js\" defer=\"defer\"></script></head>"
           "<body><header><span class=\"brand\">cvnhost fleet</span><nav>" +
           nav +
           "</nav></header><main>"
           "<h1>" +
           Html(title) + "</h1>" + body + "</main></body></html>\n";
}

// Previous and next links; `pages` 0 when the total is not counted.
std::string Pager(const std::string& path, std::vector<std::pair<std::string, std::string>> query, int64_t page,
                  int64_t pages, bool more) {
    std::string out = "<p class=\"pager\">";
    // Works on a copy of the query for each link, so the page number of one link does not end up
    // in the next and the filters are kept.
    const auto at = [&](int64_t n) {
        auto q = query;
        // Page 1 is written as an empty value, which Link leaves out; the first page thus has the
        // same address as the unpaged list.
        q.emplace_back("page", n > 1 ? std::to_string(n) : "");
        return Link(path, q);
    };
    if (page > 1) out += "<a rel=\"prev\" href=\"" + at(page - 1) + "\">previous</a> ";
    out += "page " + std::to_string(page) + (pages > 0 ? " of " + std::to_string(pages) : "");
    // Whether there is a next page is the caller's word in `more`, as the total may be unknown. At
    // kMaxPage the link gives way to the hint below, because PageOf would cap a higher number
    // anyway.
    if (more && page < kMaxPage) out += " <a rel=\"next\" href=\"" + at(page + 1) + "\">next</a>";
    if (more && page >= kMaxPage) out += " (narrow the search to see more)";
    return out + "</p>";
}

std::string Input(const std::string& name, const std::string& label, const std::string& value,
                  const std::string& placeholder = {}) {
    // Only value and placeholder are escaped; name and label have to be literals. The maxlength is
    // the same limit that Get enforces on the request.
    return "<label>" + label + " <input type=\"search\" name=\"" + name + "\" value=\"" + Attr(value) +
           "\" maxlength=\"" + std::to_string(kMaxParameter) + "\"" +
           (placeholder.empty() ? "" : " placeholder=\"" + Attr(placeholder) + "\"") + " /></label> ";
}

// ASCII lower case, as SQL lower() does for both databases' C collation, and LIKE's wildcards taken literally.
std::string Contains(std::string_view text) {
    // For instance 50%_A becomes %50\%\_a%. The query has to apply lower() to the column and name
    // the backslash in its ESCAPE clause, or the pattern does not mean what is intended. Empty
    // text gives two percent signs, which match any text.
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out + "%";
}

// Numbered from `first`: 1 and 3 give ?1, ?2, ?3. For n = 0 the result is empty and would leave an
// empty IN list, so callers check for that beforehand.
std::string Placeholders(size_t first, size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += (k > 0 ? ", ?" : "?") + std::to_string(first + k);
    return out;
}

// The join drops records whose instance differs from the one in the machine's row. The queries
// that append this rely on the aliases r and m and on the leading space.
constexpr const char* kCurrentInstance =
    " FROM records r JOIN machines m ON m.terminal = r.terminal AND m.instance = r.instance";

// Has to run before DayOf on a parameter: DayOf cuts at fixed positions, and std::stoi throws on
// text that does not start with a number.
bool IsDay(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Expects the form that IsDay accepts. The conversion is decimal, so 08 reads as 8.
std::chrono::sys_days DayOf(const std::string& text) {
    const int y = std::stoi(text.substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
    return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
}

// The inverse of DayOf. Zero padding makes text order equal to date order, and gives the exact
// keys that Timeline looks up and the bounds that Changes compares with `received`.
std::string DayText(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return text;
}

constexpr int kTimelineDays = 60;
// The order is that of the three counts per day, which the slot function in Changes also follows.
// The words double as CSS classes of the bars.
constexpr const char* kActions[] = {"Add", "Update", "Delete"};

// Stacked bars of Add, Update and Delete per day over the last days that have changes.
std::string Timeline(const std::map<std::string, std::array<int64_t, 3>>& perDay,
                     const std::vector<std::pair<std::string, std::string>>& query) {
    // The lines below read the first and last entries of the map, so an empty one must leave here.
    if (perDay.empty()) return "<p class=\"empty\">No changes.</p>";
    // Keys are in YYYY-MM-DD form, so the map's text order is date order and the last entry is the
    // latest day.
    const auto last = DayOf(perDay.rbegin()->first);
    auto first = DayOf(perDay.begin()->first);
    // Both ends count, hence the minus one: with the last day 2024-03-31 the window starts 59 days
    // earlier, on 2024-02-01, and holds 60 days.
    if (last - first >= std::chrono::days(kTimelineDays)) first = last - std::chrono::days(kTimelineDays - 1);
    const int days = static_cast<int>((last - first).count()) + 1;
    // Starts at 1 because it is a divisor below.
    int64_t most = 1;
    for (const auto& [day, counts] : perDay) most = std::max(most, counts[0] + counts[1] + counts[2]);
    constexpr int kWidth = 900, kHeight = 180, kTop = 10, kBottom = 24, kLeft = 40;
    // Width of one day: 860 units over 60 days is about 14.3 each.
    const double slot = static_cast<double>(kWidth - kLeft) / days;
    // The day with the highest total fills the 146 units between the margins (180 - 10 - 24). With
    // a highest total of 73, each change is 2 units high.
    const double scale = static_cast<double>(kHeight - kTop - kBottom) / static_cast<double>(most);
    std::string svg = "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                      std::to_string(kWidth) + " " + std::to_string(kHeight) +
                      "\" role=\"img\" aria-label=\"changes per day\">";
    char text[256];
    std::snprintf(text, sizeof text,
                  "<text class=\"axis\" x=\"%d\" y=\"%d\" text-anchor=\"end\">%lld</text>"
                  "<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" />",
                  kLeft - 4, kTop + 10, static_cast<long long>(most), kLeft, kHeight - kBottom, kWidth,
                  kHeight - kBottom);
    svg += text;
    for (int d = 0; d < days; ++d) {
        const std::string day = DayText(first + std::chrono::days(d));
        const auto found = perDay.find(day);
        const double x = kLeft + d * slot;
        // Up to ten days only the first and last are labelled, beyond that every tenth as well, so
        // labels do not run into each other: 60 days give labels at 0, 10, 20, 30, 40, 50 and 59.
        if (d == 0 || d == days - 1 || (days > 10 && d % 10 == 0)) {
            std::snprintf(text, sizeof text,
                          "<text class=\"axis\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>", x + slot / 2,
                          kHeight - 6, day.substr(5).c_str());
            svg += text;
        }
        // Comes after the label, so a day without changes keeps its place on the axis and its
        // label, but gets no bar and no link.
        if (found == perDay.end()) continue;
        auto q = query;
        q.emplace_back("day", day);
        svg += "<a href=\"" + Link("/changes", q) + "\"><title>" + day + ": " + std::to_string(found->second[0]) +
               " Add, " + std::to_string(found->second[1]) + " Update, " + std::to_string(found->second[2]) +
               " Delete</title>";
        // SVG's y grows downwards, so the stack starts at the baseline and y is reduced by the
        // height of each part before that part is drawn.
        double y = kHeight - kBottom;
        for (int a = 0; a < 3; ++a) {
            if (found->second[a] == 0) continue;
            // At least one unit, so that a few changes stay visible beside a very busy day: with a
            // highest total of 1460 the scale is 0.1, and 3 changes would be 0.3 high.
            const double h = std::max(1.0, static_cast<double>(found->second[a]) * scale);
            y -= h;
            // One unit is left free on either side of the bar, which separates neighbouring days.
            std::snprintf(text, sizeof text,
                          "<rect class=\"bar %s\" data-day=\"%s\" data-count=\"%lld\" x=\"%.1f\" y=\"%.1f\""
                          " width=\"%.1f\" height=\"%.1f\" />",
                          kActions[a], day.c_str(), static_cast<long long>(found->second[a]), x + 1, y,
                          std::max(1.0, slot - 2), h);
            svg += text;
        }
        svg += "</a>";
    }
    svg +=
        "</svg><p class=\"legend\"><span class=\"key Add\">Add</span> <span class=\"key Update\">Update</span> "
        "<span class=\"key Delete\">Delete</span></p>";
    return svg;
}

}  // namespace

std::string Html(std::string_view text) { return Escape(text, false); }

FleetPages::FleetPages(FleetStore& store) : store_(store), db_(store.database()) {
    // The tables are looked up once, here. One that is created later goes unnoticed for the life
    // of this object.
    hasGaps_ = HasTable("gaps");
    // A receiver's database holds its refusals in `anomalies`; a store filled by
    // `ingest` keeps what it could not apply in `fleet_anomalies`.
    anomaliesTable_ = HasTable("anomalies") ? "anomalies" : "fleet_anomalies";
}

// A query that fails counts as a missing table. In PostgreSQL the search is limited to the current
// schema, so a table of the same name in another schema does not count.
bool FleetPages::HasTable(const std::string& name) {
    const auto rows = db_.dialect() == Dialect::kSqlite
                          ? db_.All("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", {name})
                          : db_.All(
                                "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema()"
                                " AND table_name = ?1",
                                {name});
    return rows && !rows->empty();
}

// Gives an SQL expression, not a value, because the two databases read JSON differently. The
// column name is spliced into the query text, so it must be a literal from this code. Records
// without a Version yield NULL.
std::string FleetPages::VersionOf(const std::string& column) const {
    return db_.dialect() == Dialect::kSqlite ? "json_extract(" + column + ", '$.Version')"
                                             : "(" + column + "::jsonb ->> 'Version')";
}

// Fills the daily counts ahead of the first request for changes, which would otherwise have to
// count the whole table. It takes the lock itself, so it must not be called with the lock held. A
// failure is ignored here, as Changes calls RefreshDays again.
void FleetPages::Warm() {
    std::lock_guard<std::mutex> lock(mutex_);
    RefreshDays();
}

// `sql` must select the terminal and a count and already contain a WHERE, since the terminal list
// is added with AND; that is why one caller passes WHERE 1 = 1.
std::map<std::string, int64_t> FleetPages::CountsByTerminal(const std::string& sql,
                                                            const std::vector<std::string>& terminals) {
    std::map<std::string, int64_t> out;
    // PostgreSQL rejects an empty IN list, so nothing is asked for an empty page.
    if (terminals.empty()) return out;
    Params params;
    for (const std::string& t : terminals) params.push_back(t);
    const auto rows =
        db_.All(sql + " AND terminal IN (" + Placeholders(1, terminals.size()) + ") GROUP BY terminal", params);
    // A terminal without rows is missing from the map rather than 0. After a failed query the map
    // stays empty, and the machine list still appears, without these flags.
    if (rows)
        for (const Row& r : *rows) out[Str(r[0])] = Int(r[1]);
    return out;
}

// Limits are checked before the lock is taken, so an oversized request is refused without waiting
// for a running query. For errors, the path's prefix decides between JSON and plain text.
Answer FleetPages::Get(const std::string& path, const Parameters& parameters) {
    if (parameters.size() > kMaxParameters)
        return Problem(400, "more than " + std::to_string(kMaxParameters) + " parameters", path.starts_with("/api/"));
    for (const auto& [name, value] : parameters)
        if (value.size() > kMaxParameter || name.size() > 32)
            return Problem(400, "a parameter is longer than " + std::to_string(kMaxParameter) + " bytes",
                           path.starts_with("/api/"));
    // Held until the handler returns. It covers the daily counts and the database connection,
    // including the error text a handler reads after a failed query. std::mutex is not recursive,
    // so handlers must not lock it again.
    std::lock_guard<std::mutex> lock(mutex_);
    // A page and its /api counterpart share one handler, so both see the same filters and paging.
    // The history has only the JSON form, which the page script reads.
    if (path == "/machines") return Machines(parameters, false);
    if (path == "/api/machines") return Machines(parameters, true);
    if (path == "/machine") return MachinePage(parameters, false);
    if (path == "/api/machine") return MachinePage(parameters, true);
    if (path == "/api/history") return History(parameters);
    if (path == "/software") return Software(parameters, false);
    if (path == "/api/software") return Software(parameters, true);
    if (path == "/changes") return Changes(parameters, false);
    if (path == "/api/changes") return Changes(parameters, true);
    return Problem(404, "no such page", path.starts_with("/api/"));
}

namespace {

// A missing parameter and an empty one look the same to the handlers.
std::string Param(const Parameters& p, const std::string& name) {
    const auto found = p.find(name);
    return found == p.end() ? std::string() : found->second;
}

int64_t PageOf(const Parameters& p) {
    const std::string text = Param(p, "page");
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 1;
        // Capped at each digit, so a long row of digits cannot overflow. A character that is not a
        // digit gives page 1, and so does missing text, through the clamp below.
        n = std::min<int64_t>(n * 10 + (c - '0'), kMaxPage);
    }
    return std::clamp<int64_t>(n, 1, kMaxPage);
}

Answer Failure(const std::string& error, bool json) { return Problem(500, "the fleet store failed: " + error, json); }

}  // namespace

Answer FleetPages::Machines(const Parameters& p, bool json) {
    const std::string q = Param(p, "q");
    // ?1 = '' lets every machine through when nothing is searched. The numbered placeholders let
    // six columns share the one pattern in ?2. The page query below reuses this text, so its own
    // values start at ?3.
    const std::string where =
        " WHERE ?1 = '' OR lower(terminal) LIKE ?2 ESCAPE '\\' OR lower(host_name) LIKE ?2 ESCAPE '\\'"
        " OR lower(os) LIKE ?2 ESCAPE '\\' OR lower(ip) LIKE ?2 ESCAPE '\\' OR lower(mac) LIKE ?2 ESCAPE '\\'"
        " OR lower(owner) LIKE ?2 ESCAPE '\\'";
    const auto total = db_.All("SELECT COUNT(*) FROM machines" + where, {q, Contains(q)});
    if (!total) return Failure(db_.error(), json);
    const int64_t count = Int((*total)[0][0]);
    // Division rounded up, with at least one page even for no result: at 100 rows a page, 201
    // machines give (201 + 99) / 100 = 3.
    const int64_t pages = std::max<int64_t>(1, (count + kPageSize - 1) / kPageSize);
    // A number past the end shows the last page instead of an empty one.
    const int64_t page = std::min(PageOf(p), pages);
    const auto rows = db_.All(
        std::string("SELECT ") + kMachineColumns + " FROM machines" + where + " ORDER BY terminal LIMIT ?3 OFFSET ?4",
        {q, Contains(q), Number(kPageSize), Number((page - 1) * kPageSize)});
    if (!rows) return Failure(db_.error(), json);
    // The terminals of this page are collected so that anomalies and gaps each take one query for
    // the page, not one for each machine.
    std::vector<Machine> machines;
    std::vector<std::string> terminals;
    for (const Row& r : *rows) {
        machines.push_back(MachineOf(r));
        terminals.push_back(machines.back().terminal);
    }
    const auto anomalies =
        CountsByTerminal("SELECT terminal, COUNT(*) FROM " + anomaliesTable_ + " WHERE 1 = 1", terminals);
    std::map<std::string, int64_t> gaps;
    if (hasGaps_) gaps = CountsByTerminal("SELECT terminal, COUNT(*) FROM gaps WHERE closed IS NULL", terminals);
    // Terminals without rows are not in the maps, so a missing entry means 0.
    const auto countOf = [](const std::map<std::string, int64_t>& counts, const std::string& t) {
        const auto found = counts.find(t);
        return found == counts.end() ? int64_t{0} : found->second;
    };
    if (json) {
        Json list = Json::array();
        for (const Machine& m : machines) {
            Json item = MachineJson(m);
            item["anomalies"] = countOf(anomalies, m.terminal);
            // Without a gaps table the member is left out, which differs from a reported 0.
            if (hasGaps_) item["open_gaps"] = countOf(gaps, m.terminal);
            list.push_back(std::move(item));
        }
        return JsonAnswer({{"query", q}, {"page", page}, {"pages", pages}, {"total", count}, {"machines", list}});
    }
    std::string body = "<form class=\"search\" method=\"get\" action=\"/machines\">" +
                       Input("q", "Search", q, "name, terminal, OS, address") +
                       "<button type=\"submit\">Search</button></form>";
    body += "<p class=\"count\">" + std::to_string(count) + (count == 1 ? " machine" : " machines") + "</p>";
    body +=
        "<table id=\"machines\"><thead><tr><th>Terminal</th><th>Host</th><th>OS</th><th>IP</th><th>MAC</th>"
        "<th>Owner</th><th>Last report</th><th>Last complete inventory</th><th>Flags</th></tr></thead><tbody>";
    for (const Machine& m : machines) {
        std::string flags;
        if (const int64_t n = countOf(anomalies, m.terminal); n > 0)
            flags +=
                "<span class=\"flag anomaly\">" + std::to_string(n) + (n == 1 ? " anomaly" : " anomalies") + "</span> ";
        // Needs no check of hasGaps_: without the table the map is empty and every count is 0.
        if (const int64_t n = countOf(gaps, m.terminal); n > 0)
            flags +=
                "<span class=\"flag gap\">" + std::to_string(n) + (n == 1 ? " open gap" : " open gaps") + "</span> ";
        if (m.instances > 1)
            flags += "<span class=\"flag instances\">" + std::to_string(m.instances) + " instances</span>";
        body += "<tr><td><a href=\"" + Link("/machine", {{"t", m.terminal}}) + "\">" + Html(m.terminal) +
                "</a></td><td>" + Html(m.hostName) + "</td><td>" + Html(m.os) + "</td><td>" + Html(m.ip) + "</td><td>" +
                Html(m.mac) + "</td><td>" + Html(m.owner) + "</td><td>" + Html(m.lastReport) + "</td><td>" +
                Html(m.lastInventory) + "</td><td>" + flags + "</td></tr>";
    }
    body += "</tbody></table>" + Pager("/machines", {{"q", q}}, page, pages, page < pages);
    return {200, "text/html; charset=utf-8", Layout("Machines", "/machines", body)};
}

Answer FleetPages::MachinePage(const Parameters& p, bool json) {
    const std::string terminal = Param(p, "t");
    const auto machine = store_.FindMachine(terminal);
    if (!machine) {
        // An absent machine can mean a failed lookup or an unknown terminal. The store's error
        // text tells them apart: 500 for the first, 404 for the second.
        if (!store_.error().empty()) return Failure(store_.error(), json);
        return Problem(404, "no machine " + terminal, json);
    }
    const std::string kindName = Param(p, "kind");
    // Null stands for every kind. An unknown name is refused below, because null would otherwise
    // silently show them all.
    const KindDescription* only = kindName.empty() ? nullptr : FindKind(kindName);
    if (!kindName.empty() && only == nullptr) return Problem(400, "no kind " + kindName, json);
    const auto counts = db_.All(std::string("SELECT r.kind, SUM(CASE WHEN r.removed = 0 THEN 1 ELSE 0 END),"
                                            " COUNT(*)") +
                                    kCurrentInstance + " WHERE r.terminal = ?1 GROUP BY r.kind",
                                {terminal});
    if (!counts) return Failure(db_.error(), json);
    std::map<std::string, std::pair<int64_t, int64_t>> byKind;  // current, with the removed
    // The first number leaves out the removed records, the second includes them; the difference is
    // shown as removed.
    for (const Row& r : *counts) byKind[Str(r[0])] = {Int(r[1]), Int(r[2])};
    const int64_t requested = PageOf(p);
    Json kinds = Json::array();
    std::string tables;
    for (const KindDescription& kind : Kinds()) {
        const auto found = byKind.find(kind.kind);
        // Kinds without a record here are skipped. The comparison is by address, so FindKind has
        // to return an element of Kinds() and not a copy.
        if (found == byKind.end() || (only != nullptr && only != &kind)) continue;
        // Paging uses the count with the removed records, because the query below lists them too.
        const int64_t all = found->second.second;
        const int64_t pages = std::max<int64_t>(1, (all + kPageSize - 1) / kPageSize);
        // The page number applies only when one kind is chosen. With several tables on the page it
        // would be unclear which one it means, so each shows its first rows.
        const int64_t page = only != nullptr ? std::min(requested, pages) : 1;
        // Sorting by `removed` first puts the current records ahead of the removed ones, across
        // pages as well.
        const auto rows = db_.All(std::string("SELECT r.record_key, r.fields, r.first_seen, r.last_changed,"
                                              " r.sequence, r.removed") +
                                      kCurrentInstance +
                                      " WHERE r.terminal = ?1 AND r.kind = ?2 ORDER BY r.removed, r.record_key"
                                      " LIMIT ?3 OFFSET ?4",
                                  {terminal, kind.kind, Number(kPageSize), Number((page - 1) * kPageSize)});
        if (!rows) return Failure(db_.error(), json);
        std::vector<std::string> columns;  // field names in report order, as the records have them
        std::vector<Json> fields;
        for (const Row& r : *rows) {
            fields.push_back(FieldsOf(Str(r[1])));
            // The columns are the union over the records shown, in order of first appearance and
            // at most 16. Another page of the same kind can therefore have other columns.
            for (const auto& item : fields.back().items())
                if (std::find(columns.begin(), columns.end(), item.key()) == columns.end() && columns.size() < 16)
                    columns.push_back(item.key());
        }
        if (json) {
            Json records = Json::array();
            for (size_t i = 0; i < rows->size(); ++i) {
                const Row& r = (*rows)[i];
                records.push_back({{"key", DisplayKey(Str(r[0]))},
                                   {"fields", fields[i]},
                                   {"first_seen", Str(r[2])},
                                   {"last_changed", Str(r[3])},
                                   {"sequence", Int(r[4])},
                                   {"removed", Int(r[5]) != 0}});
            }
            // The JSON form carries each record's whole field object, so the limit of 16 columns
            // does not affect it.
            kinds.push_back({{"kind", kind.kind},
                             {"current", found->second.first},
                             {"removed", all - found->second.first},
                             {"page", page},
                             {"pages", pages},
                             {"records", records}});
            continue;
        }
        tables += "<section class=\"kind\" id=\"kind-" + Attr(kind.kind) + "\"><h2>" + Html(kind.kind) + " <small>" +
                  std::to_string(found->second.first) + " current" +
                  (all > found->second.first ? ", " + std::to_string(all - found->second.first) + " removed" : "") +
                  "</small></h2><table class=\"records\" data-kind=\"" + Attr(kind.kind) + "\"><thead><tr><th>Key</th>";
        for (const std::string& c : columns) tables += "<th>" + Html(c) + "</th>";
        tables += "<th>First seen</th><th>Last changed</th></tr></thead><tbody>";
        for (size_t i = 0; i < rows->size(); ++i) {
            const Row& r = (*rows)[i];
            const bool removed = Int(r[5]) != 0;
            const std::string key = Str(r[0]);
            // data-history holds the raw key, not the display form, because History compares it
            // exactly with record_key. An empty key is left out of the link, and History reads the
            // missing parameter as empty again.
            tables += std::string("<tr class=\"record") + (removed ? " removed" : "") + "\" data-history=\"" +
                      Link("/api/history", {{"t", terminal}, {"kind", kind.kind}, {"key", key.empty() ? "" : key}}) +
                      "\" title=\"click for the record's history\"><td>" +
                      (key.empty() ? std::string("(the record)") : Html(DisplayKey(key))) +
                      (removed ? " <span class=\"flag removed\">removed</span>" : "") + "</td>";
            // Every row walks the same column list, so a record without a field gets an empty cell
            // and the cells stay under their headings.
            for (const std::string& c : columns)
                tables += "<td>" + Html(Gloss(FieldText(fields[i], c.c_str()))) + "</td>";
            tables += "<td>" + Html(Str(r[2])) + "</td><td>" + Html(Str(r[3])) + "</td></tr>";
        }
        tables += "</tbody></table>";
        // One chosen kind gets page links; in the overview a kind that does not fit gets a link to
        // its own view, where paging works.
        if (only != nullptr)
            tables += Pager("/machine", {{"t", terminal}, {"kind", kind.kind}}, page, pages, page < pages);
        else if (pages > 1)
            tables += "<p class=\"more\"><a href=\"" + Link("/machine", {{"t", terminal}, {"kind", kind.kind}}) +
                      "\">all " + std::to_string(all) + " " + Html(kind.kind) + " records</a></p>";
        tables += "</section>";
    }
    const Machine& m = *machine;
    if (json) {
        Json out = MachineJson(m);
        out["kinds"] = kinds;
        return JsonAnswer(out);
    }
    std::string body = "<dl class=\"summary\">";
    for (const auto& [label, value] :
         std::vector<std::pair<const char*, std::string>>{{"Terminal", m.terminal},
                                                          {"Host name", m.hostName},
                                                          {"OS", m.os},
                                                          {"IP", m.ip},
                                                          {"MAC", m.mac},
                                                          {"Owner", m.owner},
                                                          {"Instance", m.instance},
                                                          {"Instances", std::to_string(m.instances)},
                                                          {"First report", m.firstReport},
                                                          {"Last report", m.lastReport},
                                                          {"Last complete inventory", m.lastInventory}})
        body += std::string("<dt>") + label + "</dt><dd>" + Html(value) + "</dd>";
    body += "</dl><p class=\"hint\">Click a record for its history. <a href=\"" + Link("/changes", {{"t", terminal}}) +
            "\">This machine's changes</a>";
    if (only != nullptr) body += " - <a href=\"" + Link("/machine", {{"t", terminal}}) + "\">every kind</a>";
    body += "</p>" + (tables.empty() ? std::string("<p class=\"empty\">No records.</p>") : tables);
    return {200, "text/html; charset=utf-8",
            Layout("Machine " + (m.hostName.empty() ? m.terminal : m.hostName), "/machines", body)};
}

// Serves the page script only, so errors are JSON as well. Unlike on the other pages the kind is
// required: a missing one finds no description and gives 400.
Answer FleetPages::History(const Parameters& p) {
    const std::string terminal = Param(p, "t"), key = Param(p, "key");
    const KindDescription* kind = FindKind(Param(p, "kind"));
    if (kind == nullptr) return Problem(400, "no kind " + Param(p, "kind"), true);
    constexpr int64_t kHistoryRows = 200;
    // One machine's rows by its index: `kind || ''` keeps a planner without statistics off the kind's index.
    const auto rows = db_.All(
        "SELECT received, instance, sequence, action, fields FROM changes"
        " WHERE terminal = ?1 AND kind || '' = ?2 AND record_key = ?3"
        " ORDER BY received DESC, id DESC LIMIT ?4",
        {terminal, kind->kind, key, Number(kHistoryRows)});
    if (!rows) return Failure(db_.error(), true);
    Json changes = Json::array();
    // The query takes the newest rows first so that the limit cuts off the oldest, and walking it
    // backwards restores time order. Of 250 changes, numbers 51 to 250 are shown, 51 first.
    for (auto r = rows->rbegin(); r != rows->rend(); ++r)
        changes.push_back({{"received", Str((*r)[0])},
                           {"instance", Str((*r)[1])},
                           {"sequence", Int((*r)[2])},
                           {"action", Str((*r)[3])},
                           {"detail", FieldText(FieldsOf(Str((*r)[4])), kind->detail)},
                           {"fields", FieldsOf(Str((*r)[4]))}});
    // `latest` tells the reader of the JSON how many changes are given at most.
    return JsonAnswer({{"terminal", terminal},
                       {"kind", kind->kind},
                       {"key", DisplayKey(key)},
                       {"latest", kHistoryRows},
                       {"changes", changes}});
}

Answer FleetPages::Software(const Parameters& p, bool json) {
    const std::string name = Param(p, "name"), least = Param(p, "min"), below = Param(p, "below");
    const bool exact = !Param(p, "exact").empty();
    // The range includes `least` and excludes `below`; an empty bound is open. The comparison
    // follows Debian's rules, where 3.0.9 comes before 3.0.11, while text order in SQL would say
    // the opposite. That is why versions are filtered here and not in the queries.
    const auto inRange = [&](const std::string& version) {
        return (least.empty() || cvnclient::CompareDebianVersions(version, least) >= 0) &&
               (below.empty() || cvnclient::CompareDebianVersions(version, below) < 0);
    };
    const int64_t page = PageOf(p);
    // The filters that page links have to carry along; Link drops the empty ones.
    const std::vector<std::pair<std::string, std::string>> query = {
        {"name", name}, {"min", least}, {"below", below}, {"exact", exact ? "1" : ""}};
    std::string form =
        "<form class=\"search\" method=\"get\" action=\"/software\">" +
        Input("name", "Name", name, "part of a package name") + Input("min", "Version at least", least, "e.g. 3.0") +
        Input("below", "below", below, "e.g. 3.0.11-1~deb12u2") +
        "<label><input type=\"checkbox\" name=\"exact\" value=\"1\"" + (exact ? " checked=\"checked\"" : "") +
        " /> exact name: list the machines</label> <button type=\"submit\">Search</button></form>";
    // Here the name must equal the record key, case included, whereas the search further down
    // matches any part of it in either case.
    if (exact) {
        // The machines with the package in the range, as `find software name=N 'version>=A' 'version<B'`.
        const auto rows =
            db_.All("SELECT r.terminal, m.host_name, " + VersionOf("r.fields") + ", r.last_changed" + kCurrentInstance +
                        " WHERE r.removed = 0 AND r.kind = 'software' AND r.record_key = ?1"
                        " ORDER BY r.terminal",
                    {name});
        if (!rows) return Failure(db_.error(), json);
        // Holds pointers into `rows`, which therefore has to stay alive and unchanged until the
        // table is built.
        std::vector<const Row*> matching;
        for (const Row& r : *rows)
            if (inRange(Str(r[2]))) matching.push_back(&r);
        // Pages are counted after the range filter, which the database cannot apply; hence the
        // query has no LIMIT and the slice is cut from `matching`.
        const int64_t pages = std::max<int64_t>(1, (static_cast<int64_t>(matching.size()) + kPageSize - 1) / kPageSize);
        const int64_t shown = std::min(page, pages);
        const size_t from = static_cast<size_t>((shown - 1) * kPageSize);
        const size_t to = std::min(matching.size(), from + static_cast<size_t>(kPageSize));
        Json list = Json::array();
        std::string table = "<p class=\"count\">" + std::to_string(matching.size()) + " machines have " + Html(name) +
                            (least.empty() && below.empty() ? "" : " in the range") +
                            "</p><table id=\"software-machines\"><thead><tr><th>Terminal</th><th>Host</th>"
                            "<th>Version</th><th>Last changed</th></tr></thead><tbody>";
        for (size_t i = from; i < to; ++i) {
            const Row& r = *matching[i];
            list.push_back({{"terminal", Str(r[0])},
                            {"host_name", Str(r[1])},
                            {"version", Str(r[2])},
                            {"last_changed", Str(r[3])}});
            table += "<tr><td><a href=\"" + Link("/machine", {{"t", Str(r[0])}, {"kind", "software"}}) + "\">" +
                     Html(Str(r[0])) + "</a></td><td>" + Html(Str(r[1])) + "</td><td>" + Html(Str(r[2])) + "</td><td>" +
                     Html(Str(r[3])) + "</td></tr>";
        }
        if (json)
            return JsonAnswer({{"name", name},
                               {"min", least},
                               {"below", below},
                               {"page", shown},
                               {"pages", pages},
                               {"total", matching.size()},
                               {"machines", list}});
        table += "</tbody></table>" + Pager("/software", query, shown, pages, shown < pages);
        return {200, "text/html; charset=utf-8", Layout("Software", "/software", form + table)};
    }
    // A page of names (the key index, tombstones included: a name removed everywhere shows no machine),
    // then their versions on the current records.
    const auto names = db_.All(
        "SELECT DISTINCT record_key FROM records WHERE kind = 'software'"
        " AND lower(record_key) LIKE ?1 ESCAPE '\\' ORDER BY record_key LIMIT ?2 OFFSET ?3",
        {Contains(name), Number(kPackagesPerPage + 1), Number((page - 1) * kPackagesPerPage)});
    if (!names) return Failure(db_.error(), json);
    // The query asks for one name more than a page holds. If it arrives there is a next page, and
    // no count over all names is needed; the loop below leaves it out.
    const bool more = static_cast<int64_t>(names->size()) > kPackagesPerPage;
    Params params;
    for (size_t i = 0; i < names->size() && static_cast<int64_t>(i) < kPackagesPerPage; ++i)
        params.push_back((*names)[i][0]);
    std::map<std::string, std::vector<std::pair<std::string, int64_t>>> versions;
    // Skipped when no name matched, since the IN list would be empty.
    if (!params.empty()) {
        // The 2 in GROUP BY means the second selected column, the version, which saves repeating
        // the expression that differs between the databases.
        const auto rows = db_.All("SELECT r.record_key, " + VersionOf("r.fields") + ", COUNT(*)" + kCurrentInstance +
                                      " WHERE r.removed = 0 AND r.kind = 'software' AND r.record_key IN (" +
                                      Placeholders(1, params.size()) + ") GROUP BY r.record_key, 2",
                                  params);
        if (!rows) return Failure(db_.error(), json);
        // The range is applied after the names were paged. A page can thus show fewer packages
        // than it has names, or none, and still have a next page.
        for (const Row& r : *rows)
            if (inRange(Str(r[1]))) versions[Str(r[0])].emplace_back(Str(r[1]), Int(r[2]));
    }
    Json list = Json::array();
    std::string table =
        "<table id=\"software\"><thead><tr><th>Name</th><th>Version</th><th>Machines</th>"
        "</tr></thead><tbody>";
    // Follows `params` to keep the order in which the database returned the names. Names without
    // an entry are removed everywhere or have no version in the range.
    for (const Value& n : params) {
        auto found = versions.find(Str(n));
        if (found == versions.end()) continue;
        auto& each = found->second;
        std::sort(each.begin(), each.end(),
                  [](const auto& a, const auto& b) { return cvnclient::CompareDebianVersions(a.first, b.first) < 0; });
        Json items = Json::array();
        for (size_t i = 0; i < each.size(); ++i) {
            const auto& [version, machines] = each[i];
            items.push_back({{"version", version}, {"machines", machines}});
            table += "<tr class=\"package\">";
            // Only a package's first row has the name cell, which spans all its versions; the rows
            // after it have one cell less.
            if (i == 0) table += "<td rowspan=\"" + std::to_string(each.size()) + "\">" + Html(found->first) + "</td>";
            table += "<td>" + Html(version) + "</td><td><a href=\"" +
                     Link("/software", {{"name", found->first}, {"exact", "1"}, {"min", version}}) + "\">" +
                     std::to_string(machines) + "</a></td></tr>";
        }
        list.push_back({{"name", found->first}, {"versions", items}});
    }
    if (json)
        return JsonAnswer(
            {{"name", name}, {"min", least}, {"below", below}, {"page", page}, {"more", more}, {"packages", list}});
    if (list.empty()) table += "<tr><td colspan=\"3\" class=\"empty\">No package on this page.</td></tr>";
    // 0 pages, because the total is not known here: the pager then shows the page number alone.
    table += "</tbody></table>" + Pager("/software", query, page, 0, more);
    return {200, "text/html; charset=utf-8", Layout("Software", "/software", form + table)};
}

// Brings the kept counts up to date by reading only the rows added since the last call: with 500
// counted and 520 the highest id, rows 501 to 520 are added. The caller must hold the lock.
bool FleetPages::RefreshDays() {
    const auto top = db_.All("SELECT MAX(id) FROM changes", {});
    if (!top) return false;
    // The upper bound is fixed before counting. A row that arrives between the two queries is left
    // for the next call, not counted now and then again.
    const int64_t upTo = Int((*top)[0][0]);
    if (upTo <= daysUpTo_) return true;
    const auto rows = db_.All(
        "SELECT substr(received, 1, 10), kind, action, COUNT(*) FROM changes"
        " WHERE id > ?1 AND id <= ?2 GROUP BY substr(received, 1, 10), kind, action",
        {Number(daysUpTo_), Number(upTo)});
    if (!rows) return false;
    for (const Row& r : *rows) days_[{Str(r[0]), Str(r[1]), Str(r[2])}] += Int(r[3]);
    // Moved only after the counts were added, so a failed query changes nothing and the next call
    // starts from the same id.
    daysUpTo_ = upTo;
    return true;
}

Answer FleetPages::Changes(const Parameters& p, bool json) {
    const std::string terminal = Param(p, "t"), kindName = Param(p, "kind"), day = Param(p, "day");
    const KindDescription* kind = kindName.empty() ? nullptr : FindKind(kindName);
    if (!kindName.empty() && kind == nullptr) return Problem(400, "no kind " + kindName, json);
    if (!day.empty() && !IsDay(day)) return Problem(400, "a day is written YYYY-MM-DD", json);
    // An always true condition, so that each filter can simply append its own AND.
    std::string where = " WHERE 1 = 1";
    Params params;
    if (!terminal.empty()) {
        // Each value is pushed before its placeholder is written, so size() is its number. Keep
        // this order when adding a filter.
        params.push_back(terminal);
        where += " AND terminal = ?" + std::to_string(params.size());
    }
    if (kind != nullptr) {
        params.push_back(Text(kind->kind));
        // With a machine, its index (see History); else the kind's.
        where +=
            std::string(terminal.empty() ? " AND kind = ?" : " AND kind || '' = ?") + std::to_string(params.size());
    }
    // Kept from before the day filter is added: the timeline goes on showing all days when the
    // table is narrowed to one.
    const std::string filtersOnly = where;
    const Params filterParams = params;
    if (!day.empty()) {
        params.push_back(day);
        where += " AND received >= ?" + std::to_string(params.size());
        // The upper bound is the start of the next day and is excluded, so every time within the
        // day is included. For 2024-02-28 it is 2024-02-29; going through sys_days gets month ends
        // and leap years right.
        params.push_back(DayText(DayOf(day) + std::chrono::days(1)));
        where += " AND received < ?" + std::to_string(params.size());
    }
    // Per day: the whole fleet from the kept counts, one machine from its own rows (an index range).
    std::map<std::string, std::array<int64_t, 3>> perDay;
    // The index follows kActions; an action other than Add and Delete is counted as Update.
    const auto slot = [](const std::string& action) { return action == "Add" ? 0 : action == "Delete" ? 2 : 1; };
    // The kept counts are split by kind but not by terminal. Without a kind, the entries of a day
    // are summed over all kinds; with a terminal they cannot help.
    if (terminal.empty()) {
        if (!RefreshDays()) return Failure(db_.error(), json);
        for (const auto& [k, n] : days_)
            if (kind == nullptr || std::get<1>(k) == kind->kind) perDay[std::get<0>(k)][slot(std::get<2>(k))] += n;
    } else {
        const auto rows = db_.All("SELECT substr(received, 1, 10), action, COUNT(*) FROM changes" + filtersOnly +
                                      " GROUP BY substr(received, 1, 10), action",
                                  filterParams);
        if (!rows) return Failure(db_.error(), json);
        for (const Row& r : *rows) perDay[Str(r[0])][slot(Str(r[1]))] += Int(r[2]);
    }
    // The last row that paging can reach.
    const int64_t deepest = kMaxPage * kPageSize;
    Params countParams = params;
    // Counting stops one row past that depth, so a large table is not counted in full. The extra
    // row only shows that there is more than can be paged to.
    countParams.push_back(Number(deepest + 1));
    const auto counted = db_.All("SELECT COUNT(*) FROM (SELECT 1 FROM changes" + where + " LIMIT ?" +
                                     std::to_string(countParams.size()) + ") AS bounded",
                                 countParams);
    if (!counted) return Failure(db_.error(), json);
    const int64_t count = Int((*counted)[0][0]);
    // The cap takes the extra row out again, so the page count stays within kMaxPage.
    const int64_t pages = std::max<int64_t>(1, (std::min(count, deepest) + kPageSize - 1) / kPageSize);
    const int64_t page = std::min(PageOf(p), pages);
    // Row limit first, then offset: the query names them by position as size() - 1 and size().
    params.push_back(Number(kPageSize));
    params.push_back(Number((page - 1) * kPageSize));
    const auto rows = db_.All(
        "SELECT received, terminal, instance, sequence, kind, record_key, action, fields"
        " FROM changes" +
            where + " ORDER BY received DESC, id DESC LIMIT ?" + std::to_string(params.size() - 1) + " OFFSET ?" +
            std::to_string(params.size()),
        params);
    if (!rows) return Failure(db_.error(), json);
    if (json) {
        Json days = Json::array();
        for (const auto& [d, counts] : perDay)
            days.push_back({{"day", d}, {"Add", counts[0]}, {"Update", counts[1]}, {"Delete", counts[2]}});
        Json list = Json::array();
        for (const Row& r : *rows)
            list.push_back({{"received", Str(r[0])},
                            {"terminal", Str(r[1])},
                            {"instance", Str(r[2])},
                            {"sequence", Int(r[3])},
                            {"kind", Str(r[4])},
                            {"action", Str(r[6])},
                            {"key", DisplayKey(Str(r[5]))},
                            {"fields", FieldsOf(Str(r[7]))}});
        return JsonAnswer({{"terminal", terminal},
                           {"kind", kind != nullptr ? kind->kind : ""},
                           {"day", day},
                           {"page", page},
                           {"pages", pages},
                           {"more", count > deepest},
                           {"days", days},
                           {"changes", list}});
    }
    std::string options = "<option value=\"\">every kind</option>";
    for (const KindDescription& k : Kinds())
        options += "<option value=\"" + Attr(k.kind) + "\"" + (kind == &k ? " selected=\"selected\"" : "") + ">" +
                   Html(k.kind) + "</option>";
    // The id is the one the script looks for to submit on a change of kind. The hidden field
    // carries the chosen day along; without it, filtering would fall back to every day.
    std::string body =
        "<form class=\"search\" id=\"change-filter\" method=\"get\" action=\"/changes\">"
        "<label>Kind <select name=\"kind\">" +
        options + "</select></label> " + Input("t", "Terminal", terminal, "a terminal") +
        (day.empty() ? "" : "<input type=\"hidden\" name=\"day\" value=\"" + Attr(day) + "\" />") +
        "<button type=\"submit\">Filter</button></form>";
    // Leaves the day out on purpose: each bar of the timeline adds its own, and the link to every
    // day needs none.
    const std::vector<std::pair<std::string, std::string>> filters = {{"kind", kind != nullptr ? kind->kind : ""},
                                                                      {"t", terminal}};
    body += Timeline(perDay, filters);
    if (!day.empty())
        body += "<p class=\"hint\">Changes of " + Html(day) + " - <a href=\"" + Link("/changes", filters) +
                "\">every day</a></p>";
    body +=
        "<table id=\"changes\"><thead><tr><th>Received</th><th>Terminal</th><th>Kind</th><th>Action</th>"
        "<th>Key</th><th>Detail</th></tr></thead><tbody>";
    for (const Row& r : *rows) {
        // Null when the stored kind has no description; the row is still shown, with an empty
        // detail.
        const KindDescription* k = FindKind(Str(r[4]));
        const std::string action = Str(r[6]);
        body += "<tr class=\"change " + Attr(action) + "\"><td>" + Html(Str(r[0])) + "</td><td><a href=\"" +
                Link("/machine", {{"t", Str(r[1])}}) + "\">" + Html(Str(r[1])) + "</a></td><td>" + Html(Str(r[4])) +
                "</td><td>" + Html(action) + "</td><td>" + Html(DisplayKey(Str(r[5]))) + "</td><td>" +
                Html(k != nullptr ? Gloss(FieldText(FieldsOf(Str(r[7])), k->detail)) : "") + "</td></tr>";
    }
    body += "</tbody></table>";
    auto pagerQuery = filters;
    // Page links have to keep the chosen day, or the next page would come from the unfiltered
    // list.
    pagerQuery.emplace_back("day", day);
    // With more rows than paging can reach, `pages` equals kMaxPage, and `more` stays true even on
    // the last page. Pager then shows the hint to narrow the search instead of a link.
    body += Pager("/changes", pagerQuery, page, pages, page < pages || count > deepest);
    return {200, "text/html; charset=utf-8", Layout("Changes", "/changes", body)};
}

}  // namespace cvnfleet::web
