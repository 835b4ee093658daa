// Program entry of ZARN-study: the run lives in the driver so that the
// tests can link it too.
#include "app/study_driver.h"

int main(int argc, char **argv) { return study_main(argc, argv); }
