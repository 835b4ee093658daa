// The report of the FatalError that a call throws, for tests of refusals.
#ifndef ZARN_TESTS_ERROR_REPORT_H
#define ZARN_TESTS_ERROR_REPORT_H

#include <string>

#include "base/error.h"

// The console text of the error that f throws; empty when it throws none.
template <class F>
std::string error_of(F f) {
    try {
        f();
    } catch (const FatalError &e) {
        return e.report;
    }
    return {};
}

#endif
