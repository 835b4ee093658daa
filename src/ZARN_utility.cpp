#include "ZARN_utility.h"
#include <cstdio>
#include <cstdlib>
void kill_ZARN() {
    std::printf("\nZARN was stopped due to error(s) listed above.\n\n");
    std::exit(1);
}
