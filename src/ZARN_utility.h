#ifndef ZARN_ZARN_UTILITY_H
#define ZARN_ZARN_UTILITY_H
[[noreturn]] void kill_ZARN();
#endif
