#include "report/WholeTexts.h"

namespace hostres {

namespace {

thread_local const WholeTextsByName* lent = nullptr;

}  // namespace

LendWholeTexts::LendWholeTexts(const WholeTextsByName& texts) : outer_(lent) { lent = &texts; }

LendWholeTexts::~LendWholeTexts() { lent = outer_; }

const WholeTextsByName* LendWholeTexts::Lent() { return lent; }

}  // namespace hostres
