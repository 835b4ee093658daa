// Program entry: the whole run lives in the driver so that it can be linked
// into the tests as well.
#include "app/ZARN.h"

int main(int argc, char **argv) { return ZARN_main(argc, argv); }
