// The fixed parts of the console report: the banner and the time lines.
#ifndef ZARN_APP_CONSOLE_H
#define ZARN_APP_CONSOLE_H

#include <ctime>
#include <string>

// The 24-character calendar text of a moment in local time, with its line
// feed: "Tue Dec 15 16:05:07 2026\n".
std::string time_text(std::time_t moment);
// The same for the present moment.
std::string now_text();

void print_banner();

#endif
