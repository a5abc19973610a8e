// The private-profile reader (GetPrivateProfileStringW's rules) over a file of
// any content: UTF-8 with or without a mark, UTF-16 with a mark, or bytes of
// the ANSI code page, in the UTF-8 or GBK code page.
// Input: the file's bytes (an even size reads them in UTF-8, an odd one in GBK).
#include <sys/mman.h>
#include <unistd.h>

#include "platform/CodePage.h"
#include "platform/LinuxEnv.h"
#include "tests/fuzz/targets/FuzzSupport.h"

namespace {

struct Query {
    std::u16string_view section, key;
};
// What the plug-in asks for, and the names of the seeds.
constexpr Query kQueries[] = {{u"AllPatchsInfo", u"Added"}, {u" allpatchsinfo ", u"ADDED"}, {u"节", u"键"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto utf8 = hostres::MakeIconvCodePage("UTF-8");
    static const auto gbk = hostres::MakeIconvCodePage("GBK");
    static const int fd = memfd_create("fuzz-ini", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    fuzz::Require(utf8 && gbk && fd >= 0, "no code pages or no memory file");
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    // Each call reads the file again into a buffer of the reader's limit: one code page per input.
    hostres::LinuxIniReader reader(size % 2 == 0 ? *utf8 : *gbk);
    for (const Query& q : kQueries) {
        const std::u16string value = reader.GetString(path, q.section, q.key, u"\uFFFFdefault");
        if (value == u"\uFFFFdefault") continue;
        fuzz::Require(value.find(u'\n') == std::u16string::npos, "a value that holds a line end");
    }
    return 0;
}
