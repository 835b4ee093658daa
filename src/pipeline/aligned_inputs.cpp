/*
 * Supplies the checking rules for the inputs read row by row beside the score file. aligned_rule
 * picks a rule by kind; its caller offers rows to header_row until one is refused, then holds the
 * remaining rows to tokens and values. The MAC and weight rules have no header, while the null
 * rule's header fixes its row width and fills the plan's study lists. Row values are only checked
 * here, not kept.
 */
#include "pipeline/aligned_inputs.h"

#include "stats/score_law.h"

#include <cmath>

#include "io/null_file.h"
#include "io/reader.h"

// By default there is no header, so the first row is already an aligned one, and any values pass.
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
        // A nan fails the first comparison and so is refused too; only infinity needs the second
        // test.
        if (w >= 0.0 && !std::isinf(w)) return true;
        fault = FatalError(format_text(
            "\nError: Row %lld of file '%s' holds the weight '%s'; weights must be finite and not negative.\n", line,
            path_.c_str(), std::string(value).c_str()));
        return false;
    }

private:
    std::string path_;
};

// The null file: its header (io/null_file.h), then per row the gene ID and
// one field per study, valid for the study's kind.
class NullRule : public AlignedRule {
public:
    NullRule(const std::string &path, const RunSettings &settings, GenePlan &plan)
        : path_(path), header_(path, settings.N_STUDY), plan_(plan) {}
    bool header_row(std::string_view row, long long line) override {
        if (!header_.take(row, line)) return false;
        // Both lists enter the plan together once the header is complete, so study_kinds[s]
        // describes null_studies[s].
        if (header_.complete()) {
            plan_.null_studies = header_.studies();
            plan_.study_kinds = study_law_kinds(plan_.null_studies);
        }
        return true;
    }
    void end_of_file() override { header_.end_of_file(); }
    // Depends on the header having been read: three studies make 4 tokens, the gene ID and three
    // fields.
    long long tokens() const override { return 1 + static_cast<long long>(header_.studies().size()); }
    bool values(std::string_view rest, long long line, FatalError &fault) const override {
        const char *p = rest.data(), *end = p + rest.size();
        const std::vector<NullStudy> &studies = header_.studies();
        for (std::size_t s = 0; s < studies.size(); s++) {
            const std::string_view text = next_token(p, end);
            std::string why;
            // The field's syntax depends on its study's kind, so fields must follow the header's
            // study order. The gene phase parses them again with the same function.
            if (!parse_null_field(text, studies[s].kind, field_, why)) {
                fault = null_field_error(path_, line, static_cast<int>(s + 1), text, why);
                return false;
            }
        }
        return true;
    }

private:
    std::string path_;
    NullHeader header_;
    GenePlan &plan_;
    // Storage reused from row to row.
    mutable NullField field_;
};

}  // namespace

std::vector<StudyLawKind> study_law_kinds(const std::vector<NullStudy> &studies) {
    std::vector<StudyLawKind> kinds(studies.size());
    for (std::size_t s = 0; s < studies.size(); s++) {
        switch (studies[s].kind) {
        case NullStudy::binary:
            kinds[s].kind = StudyLawKind::binary;
            break;
        case NullStudy::quantitative:
            kinds[s].kind = StudyLawKind::quantitative;
            // Shared ownership lets copies of this entry use one law object instead of rebuilding
            // it.
            kinds[s].law = std::make_shared<ResidualLaw>(studies[s].law, studies[s].mass);
            break;
        default:
            // Any other kind counts as normal and gets no law object.
            kinds[s].kind = StudyLawKind::normal;
        }
    }
    return kinds;
}

std::unique_ptr<AlignedRule> aligned_rule(std::size_t kind, const std::string &path, const RunSettings &settings,
                                          GenePlan &plan) {
    switch (kind) {
    case ALIGNED_WEIGHT:
        return std::make_unique<WeightRule>(path);
    case ALIGNED_NULL:
        return std::make_unique<NullRule>(path, settings, plan);
    // ALIGNED_MAC lands here, as would any unlisted kind.
    default:
        return std::make_unique<MacRule>();
    }
}
