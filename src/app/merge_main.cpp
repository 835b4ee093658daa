// Program entry of ZARN-merge: the run lives in the driver so that the
// tests can link it too.
#include "app/merge_driver.h"

int main(int argc, char **argv) { return merge_main(argc, argv); }
