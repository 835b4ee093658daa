// Program entry of ZARN-qq: the run lives in the driver so that the tests
// can link it too.
#include "app/qq_driver.h"

int main(int argc, char **argv) { return qq_main(argc, argv); }
