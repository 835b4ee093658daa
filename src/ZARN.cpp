#include "ZARN.h"
int ZARN_main(int, char **) { return 0; }
