// The whole name and version of software whose fixed record cuts them. The
// software monitor owns them (few: most machines have none) and lends them to
// the report writer while it notifies its listener, whose records are the
// fixed ones: the report's Name and Version then carry the whole texts.
#pragma once

#include <string>
#include <unordered_map>

namespace hostres {

// In the ANSI code page, as the records' texts.
struct WholeTexts {
    std::string name;
    std::string version;
};
// By the name the fixed record holds.
using WholeTextsByName = std::unordered_map<std::string, WholeTexts>;

// While alive, the report bodies written on this thread read `texts`.
class LendWholeTexts {
public:
    explicit LendWholeTexts(const WholeTextsByName& texts);
    ~LendWholeTexts();
    LendWholeTexts(const LendWholeTexts&) = delete;
    LendWholeTexts& operator=(const LendWholeTexts&) = delete;

    // What is lent on this thread, or null.
    static const WholeTextsByName* Lent();

private:
    const WholeTextsByName* outer_;
};

}  // namespace hostres
