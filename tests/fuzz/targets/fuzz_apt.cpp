// apt's history log (installed patches) and package lists (missing patches):
// the log's upgrade lists, a Packages stream fed in pieces of any size, a
// Release file, and the patch records built of them against dpkg's status.
// Input: history.log NUL status NUL Packages NUL Release.
#include "collector/files/ConfigFileIo.h"
#include "collector/packages/AptHistory.h"
#include "collector/packages/AptLists.h"
#include "tests/fuzz/targets/FuzzSupport.h"

using namespace cvncollector;
using namespace cvncollector::inventory;

namespace {

// Runs apt's log and list parsers on the parts of one input and checks the patch records built
// from them. The dpkg status is parsed once and serves both sides: the installed patches are built
// from the upgrades and it, and the candidates for missing patches start from it. The Packages
// stream is scanned twice, whole and in small pieces, and both scans must give the same texts; the
// packages of the whole scan are the ones offered as candidates.
std::vector<std::string> Scan(std::string_view stream, size_t piece, std::vector<ListPackage>* packages) {
    std::vector<std::string> found;
    // The predicate refuses names that begin with z, so inputs can reach both answers: apt is
    // wanted, zlib1g is not.
    PackagesScanner scanner([](std::string_view name) { return !name.empty() && name.front() != 'z'; },
                            [&](ListPackage&& p) {
                                // The comparison text is built before the package is moved away
                                // below, since the move may empty its strings. A missing size is
                                // written as -1.
                                found.push_back(p.name + "\n" + p.arch + "\n" + p.version + "\n" + p.summary + "\n" +
                                                std::to_string(p.size.value_or(-1)));
                                if (packages) packages->push_back(std::move(p));
                            });
    // piece must be at least 1, or the loop would not advance. An empty stream feeds nothing and
    // goes straight to Finish.
    for (size_t at = 0; at < stream.size(); at += piece) scanner.Feed(stream.substr(at, piece));
    scanner.Finish();
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::FixEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto part = fuzz::Parts(fuzz::Text(data, size), 4);
    const std::string_view history = part[0], status = part[1], stream = part[2], releaseText = part[3];

    const std::vector<AptUpgrade> upgrades = ParseAptHistory(history);
    for (const AptUpgrade& u : upgrades)
        fuzz::Require(!u.name.empty() && !u.newVersion.empty(), "an upgrade without package or version", u.name);
    // Each raw line also goes to the list parser directly, so that it is reached without a
    // well-formed log entry around it.
    for (const std::string_view line : cfgio::Lines(history)) ParseUpgradeList(line);

    const std::vector<DpkgPackage> installed = ParseDpkgStatus(status);
    for (const auto& r : BuildInstalledPatches(upgrades, installed)) {
        fuzz::RequireUtf8Field(r.Name);
        fuzz::FieldOf(r.PatchName);
        fuzz::RequireUtf8Field(r.Information);
        fuzz::RequireUtf8Field(r.Comment);
        fuzz::RequireUtf8Field(r.InstalledOn);
        fuzz::RequireUtf8Field(r.PubDate);
        fuzz::RequireUtf8Field(r.Msid);
        fuzz::RequireUtf8Field(r.InstalledBy);
    }

    // The stanzas found do not depend on how the stream was cut.
    std::vector<ListPackage> listed;
    // The extra 1 makes the whole stream one piece and keeps the step above zero when the stream
    // is empty.
    const std::vector<std::string> whole = Scan(stream, stream.size() + 1, &listed);
    // Gives pieces of 1 to 61 bytes, fixed by the size of the whole input so that a finding
    // repeats: 200 bytes give 1 + 17 = 18.
    const size_t piece = 1 + (size % 61);
    fuzz::Require(Scan(stream, piece, nullptr) == whole, "the stanzas depend on the pieces fed");

    const ReleaseInfo release = ParseRelease(releaseText);
    fuzz::Require(release.date.empty() || release.date.size() == 10, "a release date that is no YYYY-MM-DD",
                  release.date);
    CandidateSet candidates(installed);
    for (const ListPackage& p : listed)
        if (candidates.Wants(p.name)) candidates.Offer(p, release);
    for (const auto& r : candidates.Records()) {
        fuzz::FieldOf(r.PatchKBID);
        fuzz::RequireUtf8Field(r.PatchName);
        fuzz::RequireUtf8Field(r.PubDate);
        fuzz::RequireUtf8Field(r.PatchAffect);
        fuzz::RequireUtf8Field(r.Detail);
        fuzz::RequireUtf8Field(r.Suggestion);
        fuzz::RequireUtf8Field(r.Msid);
    }

    const std::vector<std::string_view> lines = cfgio::Lines(releaseText);
    // front() needs at least one line. The first line is tried against the list of all lines,
    // itself included.
    if (!lines.empty()) ReleaseFileFor(lines.front(), std::vector<std::string>(lines.begin(), lines.end()));
    return 0;
}
