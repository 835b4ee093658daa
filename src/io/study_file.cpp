/*
 * Writes and reads per-study text files: ## header lines, a column line, one row per variant with
 * a growing list of covariances, and a closing ##end line. The writer gathers text in one buffer
 * and passes it on, plain or through BGZF, when it grows large; finish must come last, since it
 * adds the closing line and commits the file. The reader's constructor checks the header and holds
 * back the first row after it. next_rows then collects whole genes as raw text, parse_gene checks
 * them and yields views into that text, and next_gene does both for one gene and copies the
 * result. A fault met while collecting is stored with the rows, so that earlier rows are checked
 * before it is raised.
 */
#include "io/study_file.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fast_float/fast_float.h>

#include "base/error.h"
#include "io/carriers.h"
#include "io/gene_rules.h"
#include "io/number_text.h"

namespace {

// The single name COV stands for all the covariances of a row, so each list has one name more than
// its format has fixed columns: 9 for 8, and 15 for 14.
constexpr const char *column_names[] = {"#GENE", "CHR", "POS", "REF", "ALT", "ALT_COUNT", "N_CALLED", "SCORE", "COV"};
constexpr const char *column_names_2[] = {"#GENE", "CHR",  "POS",     "REF",   "ALT",      "ALT_COUNT",
                                          "N_CALLED", "CASE_ALT_COUNT", "CONTROL_ALT_COUNT", "P", "VAR_ADJ",
                                          "SHIFT", "CARRIERS", "SCORE", "COV"};
constexpr std::size_t fixed_columns = 8;    // before the covariances
constexpr std::size_t fixed_columns_2 = 14; // the same in format 2

// Trailing blanks go as well as the carriage return, so that exact comparisons, such as that with
// ##end, are not upset by them.
std::string_view trim_line_end(std::string_view row) {
    while (!row.empty() && (row.back() == '\r' || row.back() == ' ' || row.back() == '\t')) row.remove_suffix(1);
    return row;
}

std::vector<std::string_view> split_tokens(std::string_view row) {
    std::vector<std::string_view> tokens;
    const char *p = row.data(), *end = row.data() + row.size();
    for (std::string_view token = next_token(p, end); !token.empty(); token = next_token(p, end))
        tokens.push_back(token);
    return tokens;
}

// A whole token as a double, exactly as the C library converts it; false
// when any part of it is not the number.
bool parse_double(std::string_view token, double &value) {
    const char *p = token.data(), *end = p + token.size();
    // fast_float takes no leading plus sign by default, so it is skipped here. A lone + leaves
    // nothing to convert and is refused.
    if (p != end && *p == '+') ++p;
    // Spellings of infinity and NaN convert as well, so callers that need a finite value test for
    // it themselves.
    const auto result = fast_float::from_chars(p, end, value);
    return result.ec == std::errc() && result.ptr == end && p != end;
}

// A whole token as a count (a non-negative integer).
bool parse_count(std::string_view token, long long &value) {
    const char *p = token.data(), *end = p + token.size();
    // from_chars accepts a minus sign but no plus sign: +5 fails here, and -5 only at the last
    // test below. A number too large for long long is reported through ec.
    const auto result = std::from_chars(p, end, value);
    return result.ec == std::errc() && result.ptr == end && value >= 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing

StudyFileWriter::StudyFileWriter(const std::string &path, const StudyHeader &header) : out_(path) {
    // The name says what the file holds, as the readers of .gz files expect.
    const std::string_view suffix = ".gz";
    // For any other name bgzf_ stays null, and the writes then go straight to out_.
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        bgzf_ = std::make_unique<BgzfWriter>(out_);
    // The reader splits this list at every comma, so a covariate's name must not contain one.
    std::string covariates;
    for (std::size_t k = 0; k < header.covariates.size(); ++k) {
        if (k) covariates += ',';
        covariates += header.covariates[k];
    }
    // The fit is free text on one line.
    std::string fit = header.null_model;
    for (char &c : fit)
        if (c == '\n' || c == '\r') c = ' ';
    const bool second = header.version == 2;
    // Kept because write_gene needs the version after the header is gone.
    layout_ = layout_of(header);
    // The header only enters the buffer here and goes out ahead of the first rows, or in finish
    // when there are few or none.
    text_ = std::string("##fileformat=") + (second ? study_format_name_2 : study_format_name) +
            "\n##samples=" + std::to_string(header.samples) + "\n##trait=" + header.trait +
            "\n##covariates=" + covariates + "\n##null_model=" + fit + "\n";
    // The two kinds of trait carry different lines in format 2, and read_header demands exactly
    // the set that belongs to the trait.
    if (second && header.binary()) {
        text_ += "##cases=" + std::to_string(header.cases) + "\n##controls=" + std::to_string(header.controls) + "\n";
    } else if (second) {
        text_ += "##residuals=skewness=" + number_text(header.skewness) +
                 ",excess_kurtosis=" + number_text(header.excess_kurtosis) + "\n##residual_law=";
        append_residual_law(text_, header.residual_law, header.residual_mass);
        text_ += "\n";
    }
    text_ += std::string(second ? study_column_line_2 : study_column_line) + "\n";
}

namespace {

// The bytes a gene's rows may take, for a text grown once: the fixed
// columns, and at most 24 bytes a number (a tab and the shortest text of a
// double).
std::size_t gene_rows_bound(const StudyGene &gene) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < gene.variants.size(); ++i) {
        const StudyVariant &v = gene.variants[i];
        // The last term covers the score and the i + 1 covariances: the third row, i = 2, has 4
        // such numbers and so 96 bytes. The sum only sizes a reserve, so a text that outgrew it
        // would cost another allocation and nothing else.
        bytes += gene.id.size() + v.chrom.size() + v.ref.size() + v.alt.size() + v.carriers.size() + 5 * 21 + 80 +
                 24 * (i + 2);
    }
    return bytes;
}

// A count, or NA where there is none (-1).
void append_count(std::string &text, long long count) {
    // The reader turns NA back into -1 for these columns.
    if (count < 0)
        text += "NA";
    else
        text += std::to_string(count);
}

// The order of the columns here must stay that of column_names and column_names_2, because
// parse_variant finds the columns by position. The number of covariances is passed on its own
// since cov may point into the middle of a packed array.
void append_variant_row(std::string &text, const std::string &id, const StudyVariant &v, const double *cov,
                        std::size_t count, int version) {
    text += id;
    text += '\t';
    text += v.chrom;
    text += '\t';
    text += std::to_string(v.pos);
    text += '\t';
    text += v.ref;
    text += '\t';
    text += v.alt;
    text += '\t';
    text += std::to_string(v.alt_count);
    text += '\t';
    text += std::to_string(v.n_called);
    text += '\t';
    // The extra columns go before the score, which leaves it the last fixed column in both
    // formats; parse_variant relies on that.
    if (version == 2) {
        append_count(text, v.case_alt_count);
        text += '\t';
        append_count(text, v.control_alt_count);
        text += '\t';
        append_number(text, v.p);
        text += '\t';
        append_number(text, v.var_adj);
        text += '\t';
        append_number(text, v.shift);
        text += '\t';
        text += v.carriers;
        text += '\t';
    }
    append_number(text, v.score);
    for (std::size_t c = 0; c < count; ++c) {
        text += '\t';
        append_number(text, cov[c]);
    }
    text += '\n';
}

}  // namespace

// Row i must bring i + 1 covariances, so that the rows together form a lower triangle with its
// diagonal. All variants are checked before any text is added, so a refused gene leaves text as it
// was.
void append_gene_rows(std::string &text, const StudyGene &gene, int version) {
    for (std::size_t i = 0; i < gene.variants.size(); ++i) {
        const StudyVariant &v = gene.variants[i];
        if (v.cov.size() != i + 1)
            throw FatalError(format_text("Error: Gene '%s', variant %zu: %zu covariances where %zu are expected.\n",
                                         gene.id.c_str(), i + 1, v.cov.size(), i + 1));
    }
    text.reserve(text.size() + gene_rows_bound(gene));
    for (std::size_t i = 0; i < gene.variants.size(); ++i)
        append_variant_row(text, gene.id, gene.variants[i], gene.variants[i].cov.data(), i + 1, version);
}

// Takes the covariances from packed and ignores each variant's own cov. Row i starts after the 1 +
// 2 + ... + i numbers of the rows before it, which is i * (i + 1) / 2: row 3 starts at 6 and holds
// the numbers 6 to 9. For n variants packed must therefore hold n * (n + 1) / 2 numbers.
void append_gene_rows(std::string &text, const StudyGene &gene, const double *packed, int version) {
    text.reserve(text.size() + gene_rows_bound(gene));
    for (std::size_t i = 0; i < gene.variants.size(); ++i)
        append_variant_row(text, gene.id, gene.variants[i], packed + i * (i + 1) / 2, i + 1, version);
}

void StudyFileWriter::write_gene(const StudyGene &gene) {
    append_gene_rows(text_, gene, layout_.version);
    // The test comes after the gene is added, so the buffer can pass 1048576 bytes by up to the
    // length of one gene's rows.
    if (text_.size() >= (1u << 20)) emit();
}

// Takes rows already made into text, as append_gene_rows makes them. They must be whole lines in
// the format version of this file's header, as nothing here checks them.
void StudyFileWriter::write_rows(std::string_view rows) {
    if (text_.size() + rows.size() < (1u << 20)) {
        text_ += rows;
        return;
    }
    // The text already waiting must go out first to keep the order of the file. The new rows are
    // then written directly, without a copy into the buffer.
    emit();
    if (bgzf_)
        bgzf_->write(rows);
    else
        out_.write(rows);
}

void StudyFileWriter::emit() {
    if (bgzf_)
        bgzf_->write(text_);
    else
        out_.write(text_);
    text_.clear();
}

// The order matters: the closing line enters the buffer, the buffer goes out, the compressor ends
// its stream into out_, and only then is out_ committed. A file without ##end is refused by the
// reader as cut short, and rows added after this call would follow the closing line.
void StudyFileWriter::finish() {
    text_ += "##end\n";
    emit();
    if (bgzf_) bgzf_->finish();
    out_.commit();
}

// ---------------------------------------------------------------------------
// Reading

void StudyRows::clear() {
    text.clear();
    // row_at and gene_at start with a 0, so that each holds one entry more than there are rows or
    // genes, and item k runs from entry k up to entry k + 1.
    row_at.assign(1, 0);
    line.clear();
    gene_at.assign(1, 0);
    fault = nullptr;
}

namespace {

[[noreturn]] void refuse_row(const std::string &path, long long line, const std::string &reason) {
    throw FatalError(format_text("Error: Row %lld of file '%s': %s.\n", line, path.c_str(), reason.c_str()));
}

// Parses variant `index` of its gene (the row at `line`), its covariances
// appended to cov. The checks come in a fixed order, so that a row with
// several faults is always refused for the same one: the number of
// columns, then the columns from left to right.
void parse_variant(std::string_view row, std::size_t index, const std::string &path, long long line, long long samples,
                   const StudyLayout &layout, ParsedVariant &v, std::string_view &gene_id, std::vector<double> &cov) {
    const bool second = layout.version == 2;
    const std::size_t before = second ? fixed_columns_2 : fixed_columns;
    // The third variant of a gene, index 2, needs 8 + 3 = 11 columns in format 1 and 14 + 3 = 17
    // in format 2.
    const std::size_t expected = before + index + 1;
    // Sized for the wider format, so that it serves both.
    std::string_view fixed[fixed_columns_2];
    // With the gene's rows parsed in order, this is index * (index + 1) / 2, the start of the row
    // in the packed triangle.
    const std::size_t first_cov = cov.size();
    cov.resize(first_cov + index + 1);
    // The covariances are converted as the columns are counted; the first
    // that is not a number is reported after the checks before it.
    std::size_t columns = 0, bad = index + 1;
    std::string_view bad_token;
    const char *p = row.data(), *end = p + row.size();
    // Counting goes on past the expected number, although nothing more is stored, so that the
    // message can give the row's true width.
    for (std::string_view token = next_token(p, end); !token.empty(); token = next_token(p, end), ++columns) {
        if (columns < before) {
            fixed[columns] = token;
        } else if (columns < expected && bad > index) {
            if (!parse_double(token, cov[first_cov + columns - before])) {
                bad = columns - before;
                bad_token = token;
            }
        }
    }
    auto refuse = [&](const std::string &reason) { refuse_row(path, line, reason); };
    // This has to be the first check: in a row that is too short, some entries of fixed were never
    // set.
    if (columns != expected)
        refuse(format_text("%zu columns where variant %zu of its gene must have %zu (%zu covariances)", columns,
                           index + 1, expected, index + 1));
    // The texts set here and below are views into row, not copies.
    gene_id = fixed[0];
    v.chrom = fixed[1];
    v.ref = fixed[3];
    v.alt = fixed[4];
    if (!parse_count(fixed[2], v.pos)) refuse("the position " + quoted_excerpt(fixed[2]) + " is not a non-negative integer");
    if (!parse_count(fixed[5], v.alt_count))
        refuse("the ALT_COUNT " + quoted_excerpt(fixed[5]) + " is not a non-negative integer");
    if (!parse_count(fixed[6], v.n_called))
        refuse("the N_CALLED " + quoted_excerpt(fixed[6]) + " is not a non-negative integer");
    if (v.n_called > samples)
        refuse(format_text("N_CALLED %lld exceeds the %lld samples of the header", v.n_called, samples));
    // Each called sample has two alleles, so 100 called samples allow an ALT_COUNT of at most 200.
    if (v.alt_count > 2 * v.n_called)
        refuse(format_text("ALT_COUNT %lld exceeds the %lld alleles of the %lld called samples", v.alt_count,
                           2 * v.n_called, v.n_called));
    if (!valid_alleles(v.ref, v.alt)) refuse(allele_fault(v.ref));
    if (second) {
        // For a quantitative trait the column must hold exactly NA, stored as -1; for a binary one
        // it must be a count, and NA is refused.
        const auto count_or_na = [&](std::string_view token, const char *name, long long &value) {
            if (!layout.binary) {
                if (token != "NA") refuse(std::string("the ") + name + " of a quantitative trait must be NA, not " +
                                          quoted_excerpt(token));
                value = -1;
            } else if (!parse_count(token, value)) {
                refuse(std::string("the ") + name + " " + quoted_excerpt(token) + " is not a non-negative integer");
            }
        };
        count_or_na(fixed[7], "CASE_ALT_COUNT", v.case_alt_count);
        count_or_na(fixed[8], "CONTROL_ALT_COUNT", v.control_alt_count);
        if (layout.binary && v.case_alt_count + v.control_alt_count != v.alt_count)
            refuse(format_text("CASE_ALT_COUNT %lld and CONTROL_ALT_COUNT %lld do not add up to ALT_COUNT %lld",
                               v.case_alt_count, v.control_alt_count, v.alt_count));
        // The range test is written as a negation so that NaN, which parse_double lets through, is
        // refused too.
        if (!parse_double(fixed[9], v.p) || !(v.p >= 0 && v.p <= 1))
            refuse("the P " + quoted_excerpt(fixed[9]) + " is not a p-value");
        // A variance of zero is accepted; negative, infinite and NaN ones are not.
        if (!parse_double(fixed[10], v.var_adj) || !(v.var_adj >= 0) || !std::isfinite(v.var_adj))
            refuse("the VAR_ADJ " + quoted_excerpt(fixed[10]) + " is not a variance");
        if (!parse_double(fixed[11], v.shift) || !std::isfinite(v.shift))
            refuse("the SHIFT " + quoted_excerpt(fixed[11]) + " is not a number");
        v.carriers = fixed[12];
        // The list is decoded only to check it and is then dropped; the variant keeps the text of
        // the column.
        CarrierList carriers;
        std::string fault;
        if (!parse_carriers(v.carriers, layout.binary, samples, carriers, fault))
            refuse("the CARRIERS hold " + fault);
    }
    const std::string_view score = fixed[before - 1];
    if (!parse_double(score, v.score)) refuse("the score " + quoted_excerpt(score) + " is not a number");
    // The bad covariance was found while counting but is reported only now, since its column
    // stands to the right of those checked above.
    if (bad <= index) refuse(format_text("covariance %zu, ", bad + 1) + quoted_excerpt(bad_token) + ", is not a number");
}

}  // namespace

void parse_gene(const StudyRows &rows, std::size_t g, const std::string &path, long long samples, ParsedGene &gene) {
    parse_gene(rows, g, path, samples, StudyLayout(), gene);
}

void parse_gene(const StudyRows &rows, std::size_t g, const std::string &path, long long samples,
                const StudyLayout &layout, ParsedGene &gene) {
    gene.variants.clear();
    gene.cov.clear();
    // Gene g owns the rows from gene_at[g] up to, but not including, gene_at[g + 1]. A gene always
    // has at least one row, so rows.line[first] exists.
    const std::size_t first = rows.gene_at[g], last = rows.gene_at[g + 1];
    gene.first_row = rows.line[first];
    for (std::size_t r = first; r < last; ++r) {
        // The 1 taken off is the line feed that add_row put after the row. What the gene keeps of
        // its text points into rows.text, so rows must not be cleared or refilled while the gene
        // is in use.
        const std::string_view row(rows.text.data() + rows.row_at[r], rows.row_at[r + 1] - rows.row_at[r] - 1);
        ParsedVariant v;
        std::string_view row_id;
        parse_variant(row, r - first, path, rows.line[r], samples, layout, v, row_id, gene.cov);
        // next_rows groups rows by their first word, so the ID of the first row is that of the
        // others too. It is set only once that row has passed its checks.
        if (r == first) gene.id = row_id;
        if (repeated_variant(gene.variants, v) < gene.variants.size())
            refuse_row(path, rows.line[r], repeated_variant_fault(gene.id, v.chrom, v.pos, v.ref, v.alt));
        // Added after the test for repeats, which would otherwise find the variant itself. If a
        // row is refused, variants holds the rows accepted before it, and next_gene looks at that.
        gene.variants.push_back(v);
    }
}

// first_rows_.add gives the row at which the ID was first met, or 0 for a new one. As next_rows
// ends a gene wherever the ID changes, a gene whose rows are split by another comes here twice and
// is refused at the start of its second part.
void GeneRegister::add(std::string_view id, long long first_row) {
    if (const long long first = first_rows_.add(id, first_row))
        refuse_row(path_, first_row, gene_again_fault(id, first) + "; a gene's rows must be adjacent");
}

// When this returns, the header has been checked and the first row after the column line is
// waiting, so next_rows or next_gene can be called at once.
StudyFileReader::StudyFileReader(const std::string &path, int threads)
    : path_(path), rows_(std::make_unique<RowReader>(path)), seen_(path) {
    rows_->set_threads(threads);
    if (!rows_->open()) fatal_cannot_open(path_, rows_->open_error());
    read_header();
}

void StudyFileReader::refuse(const std::string &reason) const { refuse_row(path_, line_, reason); }

bool StudyFileReader::next_line(std::string_view &row) {
    // At the end of the file line_ keeps its value, so a message that the file is cut short names
    // the last row that was read.
    if (!rows_->next_row(row)) return false;
    line_ = rows_->line_number();
    row = trim_line_end(row);
    return true;
}

void StudyFileReader::read_header() {
    std::string_view row;
    if (!next_line(row)) throw FatalError(format_text("Error: File '%s' is empty.\n", path_.c_str()));
    const std::string_view format_key = "##fileformat=";
    if (row.substr(0, format_key.size()) != format_key)
        refuse(std::string("not a per-study file: its first line must be ##fileformat=") + study_format_name);
    const std::string_view format = row.substr(format_key.size());
    if (format == study_format_name_2)
        header_.version = 2;
    else if (format != study_format_name)
        refuse("the file is of format " + quoted_excerpt(format) + "; this program reads " + study_format_name +
               " and " + study_format_name_2);

    // These flags tell a line that is absent from one whose value happens to be 0 or empty, such
    // as ##covariates= in a study without covariates.
    bool has_samples = false, has_trait = false, has_covariates = false, has_fit = false;
    bool has_cases = false, has_controls = false, has_residuals = false, has_law = false;
    // The ## lines may come in any order after the first. The loop ends at the first line without
    // ##, which stays in row and is checked as the column line below.
    for (;;) {
        if (!next_line(row)) refuse("the file ends before its column line");
        if (row.substr(0, 2) != "##") break;
        // Only the first = divides key from value, so a value may contain more of them, as that of
        // ##residuals does.
        const std::size_t eq = row.find('=');
        if (eq == std::string_view::npos) refuse("a header line without '=': " + quoted_excerpt(row));
        const std::string_view key = row.substr(2, eq - 2), value = row.substr(eq + 1);
        auto once = [&](bool &seen) {
            if (seen) refuse("the header line ##" + excerpt(key) + " is given twice");
            seen = true;
        };
        if (key == "samples") {
            once(has_samples);
            if (!parse_count(value, header_.samples)) refuse("the sample size " + quoted_excerpt(value) + " is not a count");
        } else if (key == "trait") {
            once(has_trait);
            if (value != "quantitative" && value != "binary")
                refuse("the trait " + quoted_excerpt(value) + " is neither quantitative nor binary");
            header_.trait = std::string(value);
        } else if (key == "covariates") {
            once(has_covariates);
            std::size_t start = 0;
            // For age,sex the commas are found at 3 and then, by default, at the end, 7; start
            // goes 0, 4, 8 and the loop stops. An empty value gives no covariate at all.
            while (start < value.size()) {
                std::size_t comma = value.find(',', start);
                if (comma == std::string_view::npos) comma = value.size();
                header_.covariates.emplace_back(value.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (key == "null_model") {
            once(has_fit);
            header_.null_model = std::string(value);
        } else if (key == "fileformat") {
            refuse("the header line ##fileformat is given twice");
        } else if (header_.version == 2 && (key == "cases" || key == "controls")) {
            // Format 1 gives this key no meaning: there the version test fails and the line is
            // passed over as a remark.
            once(key == "cases" ? has_cases : has_controls);
            if (!parse_count(value, key == "cases" ? header_.cases : header_.controls))
                refuse("the number of " + std::string(key) + " " + quoted_excerpt(value) + " is not a count");
        } else if (header_.version == 2 && key == "residuals") {
            once(has_residuals);
            const std::string_view skew = "skewness=", kurt = ",excess_kurtosis=";
            const std::size_t at = value.find(kurt);
            // In skewness=0.1,excess_kurtosis=-0.3 the second key is found at 12, so the skewness
            // is the 3 characters from 9 on. The tests before the conversions ensure that both
            // keys are present.
            if (value.substr(0, skew.size()) != skew || at == std::string_view::npos ||
                !parse_double(value.substr(skew.size(), at - skew.size()), header_.skewness) ||
                !parse_double(value.substr(at + kurt.size()), header_.excess_kurtosis))
                refuse("the line ##residuals must read skewness=S,excess_kurtosis=K, not " + quoted_excerpt(value));
        } else if (header_.version == 2 && key == "residual_law") {
            once(has_law);
            std::string fault;
            if (!parse_residual_law(value, header_.residual_law, header_.residual_mass, fault))
                refuse("the residual law holds " + fault);
        }
        // Other ## lines are remarks of the program that wrote the file.
    }
    const std::vector<std::string_view> columns = split_tokens(row);
    const bool second = header_.version == 2;
    const std::size_t names = second ? std::size(column_names_2) : std::size(column_names);
    // The number of names is compared first, which keeps the loop within both lists.
    bool columns_match = columns.size() == names;
    for (std::size_t k = 0; columns_match && k < columns.size(); ++k)
        columns_match = columns[k] == (second ? column_names_2[k] : column_names[k]);
    if (!columns_match)
        refuse(std::string("the column line must read ") + (second ? study_column_line_2 : study_column_line));
    if (!has_samples) refuse("the header lacks its ##samples line");
    if (!has_trait) refuse("the header lacks its ##trait line");
    if (!has_covariates) refuse("the header lacks its ##covariates line");
    if (!has_fit) refuse("the header lacks its ##null_model line");
    if (second && header_.binary()) {
        if (!has_cases) refuse("the header lacks its ##cases line");
        if (!has_controls) refuse("the header lacks its ##controls line");
        if (header_.cases + header_.controls != header_.samples)
            refuse(format_text("%lld cases and %lld controls where the header has %lld samples", header_.cases,
                               header_.controls, header_.samples));
    } else if (second) {
        if (!has_residuals) refuse("the header lacks its ##residuals line");
        if (!has_law) refuse("the header lacks its ##residual_law line");
    }

    // Read ahead the first row of the first gene.
    if (!next_line(row)) refuse("the file ends without its closing ##end line: it is cut short");
    // A copy, because reading on replaces the row seen through the view. In a file without genes
    // this is the ##end line itself, and next_rows then finds no gene.
    pending_ = std::string(row);
    pending_line_ = line_;
}

// The offset is noted after the line feed is added, so it is also where the next row starts. A
// first row of 10 bytes gives the offsets 0 and 11.
void StudyFileReader::add_row(StudyRows &rows, std::string_view row) const {
    rows.text.append(row.data(), row.size());
    rows.text += '\n';
    rows.row_at.push_back(rows.text.size());
    rows.line.push_back(line_);
}

// Fills rows with whole genes until their text reaches bytes. The size is tested after each
// complete gene, so 0 gives a single gene. The result is false only at the end of the file with
// nothing left to report; on true the caller must check the genes first and then look at
// rows.fault.
bool StudyFileReader::next_rows(StudyRows &rows, std::size_t bytes) {
    rows.clear();
    // A gene ends where a row names another gene (its first word, up to a
    // blank or a tab).
    try {
        while (!ended_) {
            std::string_view row = pending_;
            // Reading ahead has moved line_ on or left it at this row; setting it back to the held
            // row makes add_row and the refusals below name the right one.
            line_ = pending_line_;
            if (row == "##end") {
                ended_ = true;
                std::string_view after;
                if (next_line(after)) refuse("a row after the closing ##end line");
                break;
            }
            const char *p = row.data();
            // id is a view into pending_, so pending_ must not change while id is still compared
            // with new rows. It is replaced below only when the gene has ended.
            const std::string_view id = next_token(p, row.data() + row.size());
            if (!valid_gene_id(id)) refuse("a header line among the variant rows: " + quoted_excerpt(row));
            add_row(rows, row);
            // The gene is entered with its first row, and its end is moved on with each further
            // one: for three rows gene_at goes from 0, 1 to 0, 2 to 0, 3. A fault in mid-gene thus
            // leaves the rows read so far as a consistent gene.
            rows.gene_at.push_back(rows.line.size());
            for (;;) {
                std::string_view next;
                if (!next_line(next)) refuse("the file ends without its closing ##end line: it is cut short");
                // The whole first word is compared, so gene A does not take the rows of A1. The
                // ##end line differs from every gene's ID and so closes the last gene.
                if (next.substr(0, next.find_first_of(" \t")) != id) {
                    pending_.assign(next);
                    pending_line_ = line_;
                    break;
                }
                add_row(rows, next);
                rows.gene_at.back() = rows.line.size();
            }
            if (rows.text.size() >= bytes) break;
        }
    } catch (const FatalError &) {
        // The rows read before the fault are checked first.
        rows.fault = std::current_exception();
        // After a fault a further call reads nothing, clears the stored fault and returns false.
        ended_ = true;
    }
    return rows.genes() > 0 || rows.fault;
}

// Returns one gene, fully checked and copied into gene. The texts are copied because the parsed
// ones are views into rows_read_, which the next call clears.
bool StudyFileReader::next_gene(StudyGene &gene) {
    gene.variants.clear();
    if (!next_rows(rows_read_, 0)) return false;
    if (rows_read_.genes() > 0) {
        // If the refused gene had been met before, seen_.add throws that fault instead, as it
        // concerns the gene's first row and so comes earlier in the file.
        try {
            parse_gene(rows_read_, 0, path_, header_.samples, layout_of(header_), parsed_);
        } catch (const FatalError &) {
            // A gene refused at its first row is not yet a gene met.
            if (!parsed_.variants.empty()) seen_.add(parsed_.id, parsed_.first_row);
            throw;
        }
        seen_.add(parsed_.id, parsed_.first_row);
    }
    // A fault met while reading the rows after this gene is raised now, and the gene is not
    // returned. A fault that left no gene at all is raised here too, so the copying below always
    // has a parsed gene.
    if (rows_read_.fault) std::rethrow_exception(rows_read_.fault);
    gene.id = std::string(parsed_.id);
    gene.first_row = parsed_.first_row;
    gene.variants.resize(parsed_.variants.size());
    for (std::size_t i = 0; i < parsed_.variants.size(); ++i) {
        const ParsedVariant &p = parsed_.variants[i];
        StudyVariant &v = gene.variants[i];
        v.chrom = std::string(p.chrom);
        v.pos = p.pos;
        v.ref = std::string(p.ref);
        v.alt = std::string(p.alt);
        v.alt_count = p.alt_count;
        v.n_called = p.n_called;
        v.score = p.score;
        v.case_alt_count = p.case_alt_count;
        v.control_alt_count = p.control_alt_count;
        v.p = p.p;
        v.var_adj = p.var_adj;
        v.shift = p.shift;
        v.carriers = std::string(p.carriers);
        // parse_gene packs the rows of the triangle one after another: for i = 2 the values start
        // at 3 and there are three of them.
        const double *cov = parsed_.cov.data() + i * (i + 1) / 2;
        v.cov.assign(cov, cov + i + 1);
    }
    return true;
}
