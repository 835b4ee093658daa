#include "pipeline/aligned_inputs.h"

#include <cmath>

#include "io/reader.h"

bool AlignedRule::header_row(std::string_view, long long) { return false; }
void AlignedRule::end_of_file() {}
bool AlignedRule::values(std::string_view, long long, FatalError &) const { return true; }

namespace {

// The MAC file: the gene ID and the minor allele count (its leading integer).
class MacRule : public AlignedRule {
public:
    long long tokens() const override { return 2; }
};

// The weight file: the gene ID and a weight, finite and at least 0 (the
// weighted tests take their square roots).
class WeightRule : public AlignedRule {
public:
    explicit WeightRule(const std::string &path) : path_(path) {}
    long long tokens() const override { return 2; }
    bool values(std::string_view rest, long long line, FatalError &fault) const override {
        const char *p = rest.data(), *end = p + rest.size();
        const std::string_view value = next_token(p, end);
        const double w = token_to_double(value);
        if (w >= 0.0 && !std::isinf(w)) return true;
        fault = FatalError(format_text(
            "\nError: Row %lld of file '%s' holds the weight '%s'; weights must be finite and not negative.\n", line,
            path_.c_str(), std::string(value).c_str()));
        return false;
    }

private:
    std::string path_;
};

}  // namespace

std::unique_ptr<AlignedRule> aligned_rule(std::size_t kind, const std::string &path, const RunSettings &,
                                          GenePlan &) {
    switch (kind) {
    case ALIGNED_WEIGHT:
        return std::make_unique<WeightRule>(path);
    default:
        return std::make_unique<MacRule>();
    }
}
