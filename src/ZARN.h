#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H
int ZARN_main(int argc, char **argv);
#endif
