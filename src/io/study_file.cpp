/*
 * Writes and reads back a text format of per-gene variant rows: ## header lines, a column line,
 * the rows of each gene together, and a closing ##end line. The writer gathers text in text_ and
 * passes it on in large pieces, compressed when the path ends in .gz; finish() must come last,
 * since it adds the closing line and commits the output. The reader checks the header on
 * construction, then next_gene hands out one gene per call. A gene ends only where the next row
 * has another ID, so one row is always held ahead in pending_.
 */
#include "io/study_file.h"

#include <charconv>
#include <cstring>

#include <fast_float/fast_float.h>

#include "base/error.h"
#include "io/number_text.h"

namespace {

constexpr const char *column_names[] = {"#GENE", "CHR", "POS", "REF", "ALT", "ALT_COUNT", "N_CALLED", "SCORE", "COV"};
// The last name, COV, stands for all the covariances of a row, which start at token index 8 and
// grow in number from row to row.
constexpr std::size_t fixed_columns = 8;  // before the covariances

// Header values and the ##end line are compared exactly, so a carriage return or trailing blanks
// left on the row would make them fail.
std::string_view trim_line_end(std::string_view row) {
    while (!row.empty() && (row.back() == '\r' || row.back() == ' ' || row.back() == '\t')) row.remove_suffix(1);
    return row;
}

// next_token gives an empty token only at the end of the row, which is what stops the loop. The
// tokens are views into the text of row and last no longer than it does.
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
    // fast_float does not accept a leading plus sign by default, though the C library does, so it
    // is stepped over first.
    if (p != end && *p == '+') ++p;
    const auto result = fast_float::from_chars(p, end, value);
    return result.ec == std::errc() && result.ptr == end && p != end;
}

// A whole token as a count (a non-negative integer).
bool parse_count(std::string_view token, long long &value) {
    const char *p = token.data(), *end = p + token.size();
    const auto result = std::from_chars(p, end, value);
    // from_chars reads a minus sign too, so -3 parses and is turned away by the sign test; a
    // number too large for long long fails through ec, and 12x fails because ptr stops before the
    // end.
    return result.ec == std::errc() && result.ptr == end && value >= 0;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

// ---------------------------------------------------------------------------
// Writing

StudyFileWriter::StudyFileWriter(const std::string &path, const StudyHeader &header) : out_(path) {
    // The name says what the file holds, as the readers of .gz files expect.
    const std::string_view suffix = ".gz";
    // The length is tested first because the subtraction would wrap around for a path shorter than
    // the suffix. bgzf_ stays null for a plain file, and emit and finish choose their route by
    // that.
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        bgzf_ = std::make_unique<BgzfWriter>(out_);
    std::string covariates;
    for (std::size_t k = 0; k < header.covariates.size(); ++k) {
        if (k) covariates += ',';
        covariates += header.covariates[k];
    }
    // The fit is free text on one line.
    std::string fit = header.null_model;
    for (char &c : fit)
        if (c == '\n' || c == '\r') c = ' ';
    // The header only enters text_ here and goes out with the first emit. The reader insists that
    // ##fileformat comes first and the column line last; the lines between may stand in any order.
    text_ = std::string("##fileformat=") + study_format_name + "\n##samples=" + std::to_string(header.samples) +
            "\n##trait=" + header.trait + "\n##covariates=" + covariates + "\n##null_model=" + fit + "\n" +
            study_column_line + "\n";
}

// Stores the covariances as a lower triangle: variant i, from 0, carries i + 1 of them, with
// itself last. A gene of three variants thus gives rows of 9, 10 and 11 columns, the widths
// parse_variant demands. When the count is wrong the error is thrown before anything of that row
// is added, but the rows before it are already in text.
void append_gene_rows(std::string &text, const StudyGene &gene) {
    for (std::size_t i = 0; i < gene.variants.size(); ++i) {
        const StudyVariant &v = gene.variants[i];
        if (v.cov.size() != i + 1)
            throw FatalError(format_text("Error: Gene '%s', variant %zu: %zu covariances where %zu are expected.\n",
                                         gene.id.c_str(), i + 1, v.cov.size(), i + 1));
        text += gene.id;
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
        append_number(text, v.score);
        for (double c : v.cov) {
            text += '\t';
            append_number(text, c);
        }
        text += '\n';
    }
}

void StudyFileWriter::write_gene(const StudyGene &gene) {
    append_gene_rows(text_, gene);
    // Text goes out once 1 MiB (1048576 bytes) has gathered; what is left below that waits for
    // finish.
    if (text_.size() >= (1u << 20)) emit();
}

// Takes rows that are already formatted, as append_gene_rows makes them, and adds them unchecked.
// They must be whole rows with their line feeds, and those of one gene must follow each other.
void StudyFileWriter::write_rows(std::string_view rows) {
    text_ += rows;
    if (text_.size() >= (1u << 20)) emit();
}

void StudyFileWriter::emit() {
    if (bgzf_)
        bgzf_->write(text_);
    else
        out_.write(text_);
    text_.clear();
}

// The order matters: the closing line joins the last text, emit passes it on, the BGZF stream is
// ended, and only then is the output committed. Without the ##end line the reader would refuse the
// file as cut short.
void StudyFileWriter::finish() {
    text_ += "##end\n";
    emit();
    if (bgzf_) bgzf_->finish();
    out_.commit();
}

// ---------------------------------------------------------------------------
// Reading

StudyFileReader::StudyFileReader(const std::string &path) : path_(path), rows_(std::make_unique<RowReader>(path)) {
    if (!rows_->open()) fatal_cannot_open(path_, rows_->open_error());
    // Also leaves the first row after the column line in pending_, which next_gene relies on.
    read_header();
}

// Reports line_, which must therefore be the number of the row being judged; next_gene sets it
// back to pending_line_ before it looks at the row held ahead.
void StudyFileReader::refuse(const std::string &reason) const {
    throw FatalError(format_text("Error: Row %lld of file '%s': %s.\n", line_, path_.c_str(), reason.c_str()));
}

// The single way in which rows are fetched, so that line_ stays in step with them. The row is a
// view that the next call invalidates, hence the copies into pending_.
bool StudyFileReader::next_line(std::string_view &row) {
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
    if (format != study_format_name)
        refuse("the file is of format " + quoted(format) + "; this program reads " + study_format_name);

    bool has_samples = false, has_trait = false, has_covariates = false, has_fit = false;
    for (;;) {
        if (!next_line(row)) refuse("the file ends before its column line");
        // The column line starts with a single #, so it is the first row to fail this test and
        // leaves the loop still held in row.
        if (row.substr(0, 2) != "##") break;
        const std::size_t eq = row.find('=');
        if (eq == std::string_view::npos) refuse("a header line without '=': " + quoted(row));
        // For ##samples=500, eq is 9, the key is the 7 characters from index 2 and the value is
        // 500. eq is at least 2 because the row starts with ##, so eq - 2 cannot wrap around.
        const std::string_view key = row.substr(2, eq - 2), value = row.substr(eq + 1);
        auto once = [&](bool &seen) {
            if (seen) refuse("the header line ##" + std::string(key) + " is given twice");
            seen = true;
        };
        if (key == "samples") {
            once(has_samples);
            if (!parse_count(value, header_.samples)) refuse("the sample size " + quoted(value) + " is not a count");
        } else if (key == "trait") {
            once(has_trait);
            if (value != "quantitative" && value != "binary")
                refuse("the trait " + quoted(value) + " is neither quantitative nor binary");
            header_.trait = std::string(value);
        } else if (key == "covariates") {
            once(has_covariates);
            std::size_t start = 0;
            // age,sex gives two names; an empty value skips the loop and means no covariates,
            // though the line itself must still be there.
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
        }
        // Other ## lines are remarks of the program that wrote the file.
    }
    const std::vector<std::string_view> columns = split_tokens(row);
    bool columns_match = columns.size() == std::size(column_names);
    // The size comparison comes first and ends the loop at once when it fails, so column_names is
    // not read beyond its end.
    for (std::size_t k = 0; columns_match && k < columns.size(); ++k) columns_match = columns[k] == column_names[k];
    if (!columns_match) refuse(std::string("the column line must read ") + study_column_line);
    if (!has_samples) refuse("the header lacks its ##samples line");
    if (!has_trait) refuse("the header lacks its ##trait line");
    if (!has_covariates) refuse("the header lacks its ##covariates line");
    if (!has_fit) refuse("the header lacks its ##null_model line");

    // Read ahead the first row of the first gene.
    if (!next_line(row)) refuse("the file ends without its closing ##end line: it is cut short");
    pending_ = std::string(row);
    pending_line_ = line_;
}

void StudyFileReader::parse_variant(std::string_view row, std::size_t index, StudyVariant &v, std::string &gene_id) {
    const std::vector<std::string_view> t = split_tokens(row);
    // The first variant of a gene (index 0) needs 8 + 0 + 1 = 9 tokens, the third 11. This test
    // must precede the indexing of t below.
    const std::size_t expected = fixed_columns + index + 1;
    if (t.size() != expected)
        refuse(format_text("%zu columns where variant %zu of its gene must have %zu (%zu covariances)", t.size(),
                           index + 1, expected, index + 1));
    gene_id = std::string(t[0]);
    v.chrom = std::string(t[1]);
    v.ref = std::string(t[3]);
    v.alt = std::string(t[4]);
    if (!parse_count(t[2], v.pos)) refuse("the position " + quoted(t[2]) + " is not a non-negative integer");
    if (!parse_count(t[5], v.alt_count))
        refuse("the ALT_COUNT " + quoted(t[5]) + " is not a non-negative integer");
    if (!parse_count(t[6], v.n_called)) refuse("the N_CALLED " + quoted(t[6]) + " is not a non-negative integer");
    if (v.n_called > header_.samples)
        refuse(format_text("N_CALLED %lld exceeds the %lld samples of the header", v.n_called, header_.samples));
    // Each called sample has two alleles, so 100 called samples allow an ALT_COUNT of at most 200.
    if (v.alt_count > 2 * v.n_called)
        refuse(format_text("ALT_COUNT %lld exceeds the %lld alleles of the %lld called samples", v.alt_count,
                           2 * v.n_called, v.n_called));
    if (v.ref == v.alt) refuse("the reference and alternative alleles are the same, " + quoted(v.ref));
    if (!parse_double(t[7], v.score)) refuse("the score " + quoted(t[7]) + " is not a number");
    v.cov.resize(index + 1);
    for (std::size_t k = 0; k <= index; ++k)
        if (!parse_double(t[fixed_columns + k], v.cov[k]))
            refuse(format_text("covariance %zu, ", k + 1) + quoted(t[fixed_columns + k]) + ", is not a number");
}

// Starts from the row held ahead and adds rows until the ID changes. Returns false, with no
// variants in gene, once ##end is reached and on each call after that.
bool StudyFileReader::next_gene(StudyGene &gene) {
    gene.variants.clear();
    if (ended_) return false;
    std::string id;
    std::string_view row = pending_;
    line_ = pending_line_;
    if (row == "##end") {
        ended_ = true;
        std::string_view after;
        // ##end must be the last row with content; rows of white space after it are passed over by
        // the RowReader.
        if (next_line(after)) refuse("a row after the closing ##end line");
        return false;
    }
    if (!row.empty() && row[0] == '#') refuse("a header line among the variant rows: " + quoted(row));
    gene.first_row = line_;
    for (;;) {
        StudyVariant v;
        std::string row_id;
        parse_variant(row, gene.variants.size(), v, row_id);
        if (gene.variants.empty()) {
            gene.id = row_id;
            const auto seen = genes_seen_.find(gene.id);
            if (seen != genes_seen_.end())
                refuse(format_text("gene '%s' is listed again (first at row %lld); a gene's rows must be adjacent",
                                   gene.id.c_str(), seen->second));
            // line_ is still the gene's first row here, as the next row has not been fetched yet;
            // a later repeat of the gene names it.
            genes_seen_.emplace(gene.id, line_);
        }
        // The same variant twice, in either orientation, would make its
        // scores ambiguous.
        for (const StudyVariant &u : gene.variants)
            if (u.chrom == v.chrom && u.pos == v.pos &&
                ((u.ref == v.ref && u.alt == v.alt) || (u.ref == v.alt && u.alt == v.ref)))
                refuse(format_text("gene '%s' lists the variant %s:%lld:%s:%s twice", gene.id.c_str(),
                                   v.chrom.c_str(), v.pos, v.ref.c_str(), v.alt.c_str()));
        gene.variants.push_back(std::move(v));

        std::string_view next;
        if (!next_line(next)) refuse("the file ends without its closing ##end line: it is cut short");
        // The ##end row has no blank, so tab is npos and the whole row is taken as the ID; it
        // closes the last gene as a new ID would.
        const std::size_t tab = next.find_first_of(" \t");
        const std::string_view next_id = next.substr(0, tab);
        if (next_id != gene.id) {
            pending_ = std::string(next);
            pending_line_ = line_;
            return true;
        }
        pending_.assign(next);
        // assign may move the storage of pending_, so the view has to be taken again.
        row = pending_;
    }
}
