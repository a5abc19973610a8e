#include "receiver/ReportPayload.h"

#include <expat.h>

#include <cstdint>
#include <memory>

#include "common/Text.h"

namespace cvnreceive {

namespace {

constexpr size_t kMaxReporterBytes = 1024;  // a terminal identifier is far shorter

char16_t UnitAt(std::string_view bytes, size_t i) {
    return static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
}

// Converts `units` UTF-16LE units of `bytes` straight to UTF-8 (no copy in
// between: the bodies may be megabytes); the first unpaired surrogate or
// non-character found is told in `problem`.
std::string ToUtf8(std::string_view bytes, size_t units, std::string& problem) {
    std::string out;
    out.reserve(units + units / 2);
    for (size_t i = 0; i < units; ++i) {
        const char16_t u = UnitAt(bytes, i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char16_t low = UnitAt(bytes, i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cvnclient::AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (low - 0xDC00)));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            if (problem.empty()) problem = "unpaired surrogate at UTF-16 unit " + std::to_string(i);
            cvnclient::AppendUtf8(out, 0xFFFD);
            continue;
        }
        if ((u == 0xFFFE || u == 0xFFFF) && problem.empty()) {
            problem = std::string(u == 0xFFFE ? "U+FFFE" : "U+FFFF") + " at UTF-16 unit " + std::to_string(i) +
                      ": not a character";
        }
        cvnclient::AppendUtf8(out, u);
    }
    return out;
}

// Follows the report's shape while expat parses:
// <CorvaneTelkin><AssetsReport><SomeType action="..."><Reporter>T</Reporter>...
struct Shape {
    XML_Parser parser = nullptr;
    int depth = 0;
    std::string root;
    bool inAssetsReport = false;  // inside the root's <AssetsReport>
    bool sawAssetsReport = false;
    bool sawType = false;
    bool inType = false;
    bool sawReporter = false;
    bool inReporter = false;
    std::string action;
    std::string reporter;
    std::string refused;  // why the parse was stopped

    void Start(const XML_Char* name, const XML_Char** attributes) {
        const std::string_view n(name);
        ++depth;
        if (depth == 1) {
            root = n;
        } else if (depth == 2 && n == "AssetsReport" && !sawAssetsReport) {
            sawAssetsReport = inAssetsReport = true;
        } else if (depth == 3 && inAssetsReport && !sawType) {
            sawType = inType = true;
            for (const XML_Char** a = attributes; a[0] != nullptr; a += 2)
                if (std::string_view(a[0]) == "action") action = a[1];
        } else if (depth == 4 && inType && !sawReporter && n == "Reporter") {
            sawReporter = inReporter = true;
        }
    }
    void End() {
        if (depth == 4) inReporter = false;
        if (depth == 3) inType = false;
        if (depth == 2) inAssetsReport = false;
        --depth;
    }
    void Text(const XML_Char* s, int length) {
        if (inReporter && depth == 4 && reporter.size() <= kMaxReporterBytes)
            reporter.append(s, static_cast<size_t>(length));
    }
    void Refuse(const char* why) {
        if (refused.empty())
            refused = std::string(why) + " at line " + std::to_string(XML_GetCurrentLineNumber(parser));
        XML_StopParser(parser, XML_FALSE);
    }
};

Shape& ShapeOf(void* data) { return *static_cast<Shape*>(data); }

struct ParserDeleter {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// "" when `units` units of `bytes` are a well-formed document of the report's shape.
std::string Parse(std::string_view bytes, size_t units, DecodedPayload& out) {
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-16LE"));
    if (!parser) return "cannot parse: out of memory";
    Shape shape;
    shape.parser = parser.get();
    XML_SetUserData(parser.get(), &shape);
    XML_SetElementHandler(
        parser.get(), [](void* d, const XML_Char* name, const XML_Char** attrs) { ShapeOf(d).Start(name, attrs); },
        [](void* d, const XML_Char*) { ShapeOf(d).End(); });
    XML_SetCharacterDataHandler(parser.get(), [](void* d, const XML_Char* s, int len) { ShapeOf(d).Text(s, len); });
    // No DTD at all: entity declarations (and their expansion, the way to blow a
    // small body up to gigabytes) never get as far as expat's tables.
    XML_SetStartDoctypeDeclHandler(parser.get(), [](void* d, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        ShapeOf(d).Refuse("a document type declaration (<!DOCTYPE>) is not allowed");
    });
    XML_SetEntityDeclHandler(parser.get(), [](void* d, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                              const XML_Char*, const XML_Char*, const XML_Char*) {
        ShapeOf(d).Refuse("an entity declaration is not allowed");
    });
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    const XML_Status status = XML_Parse(parser.get(), bytes.data(), static_cast<int>(units * 2), XML_TRUE);
    if (!shape.refused.empty()) return shape.refused;
    if (status != XML_STATUS_OK) {
        return std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
               std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
               std::to_string(XML_GetCurrentColumnNumber(parser.get()));
    }
    if (shape.root != "CorvaneTelkin" || !shape.sawAssetsReport || !shape.sawType)
        return "not an asset report: root element <" + shape.root + ">";
    if (!shape.sawReporter) return "not an asset report: no <Reporter> in the type element";
    if (shape.reporter.size() > kMaxReporterBytes) return "not an asset report: a <Reporter> of more than 1024 bytes";
    out.action = std::move(shape.action);
    out.reporter = std::move(shape.reporter);
    return "";
}

}  // namespace

DecodedPayload DecodePayload(std::string_view payload) {
    DecodedPayload out;
    size_t units = payload.size() / 2;
    while (units > 0 && UnitAt(payload, units - 1) == u'\0') --units;
    std::string_view body = payload;
    if (units > 0 && UnitAt(body, 0) == u'\uFEFF') {
        body.remove_prefix(2);
        --units;
    }
    std::string problem;
    out.text = ToUtf8(body, units, problem);

    if (payload.empty()) {
        out.problem = "empty message";
    } else if (payload.size() % 2 != 0) {
        out.problem = "odd number of bytes (" + std::to_string(payload.size()) + "): not UTF-16";
    } else if (!problem.empty()) {
        out.problem = std::move(problem);
    } else if (units > static_cast<size_t>(INT32_MAX / 2)) {
        out.problem = "too large to parse";
    } else {
        out.problem = Parse(body, units, out);
    }
    if (!out.problem.empty()) {
        out.action.clear();
        out.reporter.clear();
    }
    return out;
}

}  // namespace cvnreceive
