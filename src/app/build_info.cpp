/*
 * Joins the build facts into four lines of text; ZARN_COMPILER must be a string literal, since it
 * merges with its neighbours at compile time.
 */
#include "app/build_info.h"

#include "io/decompress.h"
#include "numeric/utility.h"

std::string build_facts() {
    return std::string("Source revision: ") + build_revision() + "\nBuild date: " + build_date() +
           "\nCompiler: " ZARN_COMPILER "\nLibraries: GSL " + gsl_library_version() + ", ISA-L " +
           compression_library_version() + "\n";
}
