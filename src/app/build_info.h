// What a binary says of its build: the source revision, the build date, the
// compiler and the libraries that compute and read.
#ifndef ZARN_APP_BUILD_INFO_H
#define ZARN_APP_BUILD_INFO_H

#include <string>

// `git describe --tags --always --dirty` of the source tree at build time,
// or "unknown" outside a git tree.
const char *build_revision();
// The day of the build, YYYY-MM-DD in UTC.
const char *build_date();

// The lines that --version adds after a program's version line:
//   Source revision: d256945-dirty
//   Build date: 2026-12-16
//   Compiler: GNU 12.2.0
//   Libraries: GSL 2.7.1, ISA-L 2.30.0
std::string build_facts();

#endif
