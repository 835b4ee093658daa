/*
 * Reads the header of a null file row by row, and single fields of its table. NullHeader::take()
 * wants the format line first, then lines that begin with ##, among them one ##study= line per
 * study in order, and last the column line, which completes the header; after that it returns
 * false without looking at the row. end_of_file() throws when the column line has not come.
 * parse_null_field() reads a field by the kind of its study and hands back a reason on failure,
 * which null_field_error() joins with the field's place.
 */
#include "io/null_file.h"

#include <climits>
#include <cmath>

#include <fast_float/fast_float.h>

#include "io/carriers.h"
#include "io/reader.h"
#include "io/study_file.h"

namespace {

constexpr std::string_view format_line = "##fileformat=ZARN-null-1";
constexpr std::string_view column_line = "'#GENE STUDY_1 ... STUDY_K'";

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// True when the whole token is one finite number, not only an integer: "2.5" passes, "2.5x" fails
// because parsing stops before its end, and "inf" and "nan" fail at isfinite.
bool whole_number(std::string_view token, double &value) {
    if (token.empty()) return false;
    const auto result = fast_float::from_chars(token.data(), token.data() + token.size(), value);
    return result.ec == std::errc() && result.ptr == token.data() + token.size() && std::isfinite(value);
}

// The text split at commas.
std::vector<std::string_view> split_commas(std::string_view text) {
    // Empty parts are kept, so "1,,x" gives three and an empty text gives one; take() relies on
    // parts[0] being there.
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t comma = text.find(',');
        parts.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return parts;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

bool NullHeader::take(std::string_view row, long long line) {
    if (complete_) return false;
    const std::string_view text = trimmed(row);
    auto refuse = [&](const std::string &what) {
        throw FatalError(format_text("\nError: Row %lld of file '%s' %s.\n", line, path_.c_str(), what.c_str()));
    };
    if (!started_) {
        // A format line with another value is refused with that value quoted, the 13 characters of
        // "##fileformat=" dropped; any other first row gets the refusal below.
        if (starts_with(text, "##fileformat=") && text != format_line)
            refuse(format_text("gives the format %s; a null file is of format %s",
                               quoted_excerpt(text.substr(13)).c_str(), null_file_format));
        if (text != format_line)
            refuse(format_text("is not the line '%s' that begins a null file", std::string(format_line).c_str()));
        started_ = true;
        return true;
    }
    if (starts_with(text, "##study=")) {
        const std::vector<std::string_view> parts = split_commas(text.substr(8));
        auto refuse_study = [&](const std::string &why) {
            refuse(format_text("holds the study line %s: %s", quoted_excerpt(text).c_str(), why.c_str()));
        };
        // Compared as text with the count of studies so far plus one: after two studies only "3"
        // passes, not "03". A gap, a repeat or a change of order is thus refused.
        const std::string number = std::to_string(studies_.size() + 1);
        if (parts[0] != number)
            refuse_study(format_text("it describes study %s where study %s is expected",
                                     quoted_excerpt(parts[0]).c_str(), number.c_str()));
        NullStudy study;
        // A line without a kind gets an empty one, which ends in the last refusal below.
        const std::string_view kind = parts.size() > 1 ? parts[1] : std::string_view();
        if (kind == "normal" || kind == "binary") {
            study.kind = kind == "normal" ? NullStudy::normal : NullStudy::binary;
            if (parts.size() > 2) refuse_study("nothing follows the kind of a normal or binary study");
        } else if (kind == "quantitative") {
            study.kind = NullStudy::quantitative;
            const std::string_view after = text.substr(8);
            // The law is all that follows the first ",law=", commas included, where parts[2] would
            // stop at the next comma. In "2,quantitative,law=X,Y" the match is at 14 and the law
            // is "X,Y". The test of parts[2] makes sure that the match directly follows the kind.
            const std::size_t at = after.find(",law=");
            if (parts.size() < 3 || !starts_with(parts[2], "law=") || at == std::string_view::npos)
                refuse_study("a quantitative study gives its residuals' law after 'law='");
            std::string fault;
            if (!parse_residual_law(after.substr(at + 5), study.law, study.mass, fault))
                refuse_study("the law holds " + fault);
        } else {
            refuse_study(format_text("the kind %s is none of normal, binary and quantitative",
                                     quoted_excerpt(kind).c_str()));
        }
        studies_.push_back(std::move(study));
        return true;
    }
    // Other ## lines are passed over unread; this must come after the test for ##study=, which
    // begins the same way.
    if (starts_with(text, "##")) return true;
    const char *p = text.data(), *end = p + text.size();
    if (next_token(p, end) != "#GENE")
        refuse(format_text("is neither a header line (##) nor the column line %s that ends the header of a null file",
                           std::string(column_line).c_str()));
    const std::size_t k = studies_.size();
    const char *noun = k == 1 ? "study" : "studies";
    if (static_cast<long long>(k) != expected_)
        refuse(format_text("ends a header that describes %zu %s where -nstudy is %d", k, noun, expected_));
    // The column line names the studies in order, and nothing else.
    std::string columns = "#GENE";
    bool named = true;
    for (std::size_t s = 1; s <= k; s++) {
        const std::string name = "STUDY_" + std::to_string(s);
        // After the first wrong name no more tokens are taken, but the loop runs on to build the
        // expected line for the message. For 5 studies that is "#GENE STUDY_1 ... STUDY_5", for 2
        // "#GENE STUDY_1 STUDY_2".
        named = named && next_token(p, end) == name;
        if (k <= 2 || s == 1 || s == k) columns += (k > 2 && s == k ? " ... " : " ") + name;
    }
    // A token left over after the last study's name is refused too.
    if (!named || !next_token(p, end).empty())
        refuse(format_text("is not the column line '%s' of its %zu %s", columns.c_str(), k, noun));
    complete_ = true;
    return true;
}

void NullHeader::end_of_file() const {
    if (complete_) return;
    if (!started_)
        throw FatalError(format_text("\nError: File '%s' holds no row; a null file begins with the line '%s'.\n",
                                     path_.c_str(), std::string(format_line).c_str()));
    throw FatalError(format_text("\nError: File '%s' ends before the column line %s that ends the header of a null "
                                 "file.\n",
                                 path_.c_str(), std::string(column_line).c_str()));
}

bool parse_null_field(std::string_view text, NullStudy::Kind kind, NullField &field, std::string &fault) {
    // Clears what an earlier field left behind; NA then returns this default as it is. Below, what
    // is set only once a field has passed, so a failed carrier field keeps the default there,
    // though its shift may already be filled in.
    field = NullField();
    if (text == "NA") return true;
    // Comes before the test of the kind because N is accepted for all of them.
    if (text == "N") {
        field.what = NullField::normal;
        return true;
    }
    if (kind == NullStudy::normal) {
        fault = "a normal study's field is N or NA";
        return false;
    }
    const std::size_t bar = text.find('|');
    if (bar == std::string_view::npos) {
        fault = "a field is NA, N or SHIFT|CARRIERS";
        return false;
    }
    // The text before the first '|' is the shift, so an empty one, as in "|...", is refused;
    // everything after that bar goes to parse_carriers.
    if (!whole_number(text.substr(0, bar), field.shift)) {
        fault = "the shift is not a finite number";
        return false;
    }
    // The null file does not give the studies' sample sizes: the number of
    // carriers is not bounded here.
    if (!parse_carriers(text.substr(bar + 1), kind == NullStudy::binary, LLONG_MAX, field.list, fault)) return false;
    field.what = NullField::carriers;
    return true;
}

// Returns the error instead of throwing it, so the throw is left to the caller.
FatalError null_field_error(const std::string &path, long long line, int study, std::string_view text,
                            const std::string &fault) {
    return FatalError(format_text("\nError: Row %lld of file '%s' holds the field %s for study %d: %s.\n", line,
                                  path.c_str(), quoted_excerpt(text).c_str(), study, fault.c_str()));
}
