// The ANSI code page as $CVN_ANSI_CODEPAGE names it, read by one rule in the
// plug-in and in the stand-in libraries: were they to differ on a bad name, the
// plug-in would write a database path the host cannot convert back.
#pragma once

#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

namespace hostres {

// Unset or empty: UTF-8. A name iconv cannot convert to and from UTF-16LE and
// UTF-8: UTF-8 as well, with one warning on standard error per name and process,
// headed by `component`.
inline std::string ResolveAnsiCodePageName(const char* component) {
    const char* name = std::getenv("CVN_ANSI_CODEPAGE");
    if (name == nullptr || *name == '\0') return "UTF-8";
    static std::mutex mutex;
    static std::string lastName, lastResolved;
    std::lock_guard<std::mutex> lock(mutex);
    if (lastName == name) return lastResolved;
    bool usable = true;
    for (const auto& [to, from] : {std::pair<const char*, const char*>{"UTF-16LE", name},
                                   {name, "UTF-16LE"},
                                   {"UTF-8", name},
                                   {name, "UTF-8"}}) {
        const iconv_t cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            usable = false;
            break;
        }
        iconv_close(cd);
    }
    if (!usable)
        std::fprintf(stderr, "%s: unknown code page \"%s\" in CVN_ANSI_CODEPAGE, using UTF-8\n", component, name);
    lastName = name;
    lastResolved = usable ? std::string(name) : std::string("UTF-8");
    return lastResolved;
}

}  // namespace hostres
