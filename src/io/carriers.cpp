/*
 * Writes and reads back the text fields holding a variant's carriers and a study's residual law,
 * and flips genotype signs directly in a carriers field's text. The loops over entries let the
 * position reach the text's size, so the empty entry after a trailing comma is still visited, and
 * the parsers refuse it. A parser stops at its first bad entry with the reason in fault, and its
 * outputs then hold whatever was read before.
 */
#include "io/carriers.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fast_float/fast_float.h>

#include "io/number_text.h"

namespace {

// Six significant digits: the law's shape does not need more, and the
// field stays short.
void append_short(std::string &text, double value) {
    char buffer[32];
    // Negative zero equals 0 too, so it is written without a sign; negated_carriers counts on a
    // zero being exactly "0".
    const int n = std::snprintf(buffer, sizeof buffer, "%.6g", value == 0 ? 0.0 : value);
    text.append(buffer, static_cast<std::size_t>(n));
}

// The number must take up the whole token: "1.5x" is refused because parsing stops before the x.
// Infinities and NaN are refused as well.
bool whole_double(std::string_view token, double &value) {
    if (token.empty()) return false;
    const auto result = fast_float::from_chars(token.data(), token.data() + token.size(), value);
    return result.ec == std::errc() && result.ptr == token.data() + token.size() && std::isfinite(value);
}

// A value too large for Int is an error, not a wrapped number. Zero is refused too, which lets
// parse_carriers start last_id at 0.
template <class Int>
bool whole_count(std::string_view token, Int &value) {
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    return result.ec == std::errc() && result.ptr == token.data() + token.size() && value > 0;
}

// The fields of one entry, split at ':'.
std::size_t split_entry(std::string_view entry, std::string_view parts[3]) {
    std::size_t n = 0;
    for (;;) {
        const std::size_t colon = entry.find(':');
        // A fourth field returns 4 before anything is stored, so parts is not overrun and the
        // result matches neither expected count, 2 or 3.
        if (n == 3) return 4;
        parts[n++] = entry.substr(0, colon);
        if (colon == std::string_view::npos) return n;
        entry.remove_prefix(colon + 1);
    }
}

}  // namespace

void append_carriers(std::string &text, const CarrierList &list, bool binary) {
    if (list.empty()) {
        text += '.';
        return;
    }
    if (list.binned) {
        // The mark stands once, before the first bin: two bins of a binary trait give
        // "~1:0.25:3,2:0.5:1".
        text += '~';
        for (std::size_t b = 0; b < list.bins.size(); ++b) {
            if (b) text += ',';
            append_short(text, list.bins[b].g);
            text += ':';
            if (binary) {
                append_short(text, list.bins[b].mu);
                text += ':';
            }
            text += std::to_string(list.bins[b].count);
        }
        return;
    }
    for (std::size_t c = 0; c < list.carriers.size(); ++c) {
        const Carrier &carrier = list.carriers[c];
        if (c) text += ',';
        text += std::to_string(carrier.id);
        text += ':';
        append_short(text, carrier.gt);
        if (binary) {
            text += ':';
            append_short(text, carrier.mu);
        }
    }
}

bool parse_carriers(std::string_view text, bool binary, long long samples, CarrierList &list, std::string &fault) {
    list = CarrierList();
    if (text == ".") return true;
    list.binned = !text.empty() && text.front() == '~';
    if (list.binned) text.remove_prefix(1);
    // Catches both an empty field and a lone "~"; no carrier is spelled "." and nothing else.
    if (text.empty()) {
        fault = "an empty list of carriers";
        return false;
    }
    const std::size_t fields = binary ? 3 : 2;
    long long total = 0;
    std::uint32_t last_id = 0;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view entry = text.substr(at, comma - at);
        at = comma + 1;
        std::string_view parts[3];
        if (split_entry(entry, parts) != fields) {
            fault = std::string("the carrier '") + std::string(entry.substr(0, 40)) + "' is not " +
                    (list.binned ? (binary ? "G:MU:COUNT" : "G:COUNT") : (binary ? "ID:GT:MU" : "ID:GT"));
            return false;
        }
        // Stays 0.5 for a quantitative trait, whose entries carry no probability.
        double mu = 0.5;
        if (binary && (!whole_double(parts[list.binned ? 1 : 2], mu) || !(mu > 0 && mu < 1))) {
            fault = "a fitted probability that is not a number between 0 and 1";
            return false;
        }
        if (list.binned) {
            CarrierBin bin;
            bin.mu = mu;
            if (!whole_double(parts[0], bin.g) || !whole_count(parts[fields - 1], bin.count)) {
                fault = "a binned carrier's genotype or count that is not a number";
                return false;
            }
            // Compared before the sum, which a count near the largest
            // integer would make overflow.
            if (bin.count > samples - total) {
                fault = "more carriers than the study's samples";
                return false;
            }
            // With 100 samples and 90 already counted, a count of 10 gets here and 11 does not, so
            // total never passes samples.
            total += bin.count;
            list.bins.push_back(bin);
        } else {
            Carrier carrier;
            carrier.mu = mu;
            // Gaps between numbers are accepted; a repeated number is refused, so no sample is
            // listed twice.
            if (!whole_count(parts[0], carrier.id) || carrier.id <= last_id) {
                fault = "carrier numbers that are not increasing whole numbers";
                return false;
            }
            if (!whole_double(parts[1], carrier.gt)) {
                fault = "a carrier's genotype that is not a number";
                return false;
            }
            last_id = carrier.id;
            ++total;
            list.carriers.push_back(carrier);
        }
        // Only listed carriers can trip this, since a bin's count was checked before it was added.
        if (total > samples) {
            fault = "more carriers than the study's samples";
            return false;
        }
    }
    return true;
}

// Edits the text without parsing numbers, so the digits and the other fields are copied exactly:
// "1:0.5:0.2,3:-1:0.4" becomes "1:-0.5:0.2,3:1:0.4". The field is not validated here.
std::string negated_carriers(std::string_view text) {
    if (text == ".") return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    const bool binned = !text.empty() && text.front() == '~';
    if (binned) {
        out += '~';
        text.remove_prefix(1);
    }
    // The number negated is the first field of a bin, the second of a
    // listed carrier.
    const std::size_t which = binned ? 0 : 1;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view entry = text.substr(at, comma - at);
        if (at) out += ',';
        at = comma + 1;
        for (std::size_t field = 0;; ++field) {
            const std::size_t colon = entry.find(':');
            std::string_view part = entry.substr(0, colon);
            if (field) out += ':';
            // A zero keeps its bare "0" instead of becoming "-0". The test is on the text, so
            // "0.0" would get a sign.
            if (field == which && part != "0") {
                if (!part.empty() && part.front() == '-')
                    part.remove_prefix(1);
                else
                    out += '-';
            }
            out += part;
            if (colon == std::string_view::npos) break;
            entry.remove_prefix(colon + 1);
        }
    }
    return out;
}

// masses is indexed by the positions of points and must be at least as long. The numbers avoid
// append_short because six significant digits could miss the 1e-6 tolerances of
// parse_residual_law.
void append_residual_law(std::string &text, const std::vector<double> &points, const std::vector<double> &masses) {
    for (std::size_t k = 0; k < points.size(); ++k) {
        if (k) text += ',';
        append_number(text, points[k]);
        text += ':';
        append_number(text, masses[k]);
    }
}

bool parse_residual_law(std::string_view text, std::vector<double> &points, std::vector<double> &masses,
                        std::string &fault) {
    points.clear();
    masses.clear();
    double total = 0.0;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view entry = text.substr(at, comma - at);
        at = comma + 1;
        const std::size_t colon = entry.find(':');
        double e = 0, m = 0;
        // The split is at the first colon, so in "1:0.5:2" the mass reads "0.5:2" and is refused.
        if (colon == std::string_view::npos || !whole_double(entry.substr(0, colon), e) ||
            !whole_double(entry.substr(colon + 1), m) || !(m > 0)) {
            fault = "the point '" + std::string(entry.substr(0, 40)) + "' is not E:M with a positive mass M";
            return false;
        }
        // Tested before storing: the largest allowed number of points passes, and one more is
        // refused.
        if (points.size() == residual_law_most_points) {
            fault = "more than " + std::to_string(residual_law_most_points) + " points";
            return false;
        }
        points.push_back(e);
        masses.push_back(m);
        total += m;
    }
    if (points.size() < 2) {
        fault = "fewer than two points";
        return false;
    }
    double mean = 0.0, var = 0.0;
    for (std::size_t k = 0; k < points.size(); ++k) mean += masses[k] * points[k];
    // Needs the finished mean, hence a second pass. For "-1:0.5,1:0.5" the mean is 0 and the
    // variance 0.5 + 0.5 = 1, which passes.
    for (std::size_t k = 0; k < points.size(); ++k) var += masses[k] * (points[k] - mean) * (points[k] - mean);
    // Written as negated "within tolerance" tests so that a NaN, which huge finite points can
    // produce by overflow, is refused as well.
    if (!(std::fabs(total - 1.0) <= 1e-6) || !(std::fabs(mean) <= 1e-6) || !(std::fabs(var - 1.0) <= 1e-6)) {
        fault = "masses that do not sum to 1, or a law whose mean is not 0 or whose variance is not 1";
        return false;
    }
    return true;
}
