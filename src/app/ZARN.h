// Command-line driver: the order of the run. The option scan is in
// options.h, the checking pass over the input files in input_check.h, the
// gene phase in the pipeline (pipeline/gene_phase.h).
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

// Runs one analysis from the command line; returns the exit status of a
// complete run (0). A fatal error ends the process with status 1.
int ZARN_main(int argc, char **argv);

#endif
