// The classic way of reading a score file, timed as the benchmark's
// baseline: one fscanf("%s") per token, each converted with strtod.
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: baseline_reader FILE\n");
        return 2;
    }
    std::FILE *in = std::fopen(argv[1], "r");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    static char token[1024];
    double sum = 0;
    long count = 0;
    while (std::fscanf(in, "%1023s", token) == 1) {
        sum += std::strtod(token, nullptr);
        count++;
    }
    std::fclose(in);
    std::printf("%ld tokens, sum %g\n", count, sum);
    return 0;
}
