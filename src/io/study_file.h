// The per-study file, format ZARN-study-1: one study's score statistics and
// within-gene covariances with every variant named by chromosome, position
// and alleles. Tab-separated text, plain or gzip/BGZF compressed:
//
//   ##fileformat=ZARN-study-1
//   ##samples=N
//   ##trait=quantitative|binary
//   ##covariates=NAME,NAME,...      (empty for none)
//   ##null_model=FREE TEXT          (the fit, e.g. phi=... iterations=...)
//   #GENE CHR POS REF ALT ALT_COUNT N_CALLED SCORE COV
//   one row per variant; a gene's rows adjacent; the i-th row of a gene
//   (from 0) ends with i+1 covariances: with the gene's earlier variants,
//   then its variance
//   ##end
//
// The closing ##end line tells a whole file from one cut at a line end.
//
// Format ZARN-study-2, for a binary trait or a quantitative one whose
// residuals are far from normal, adds what the combined tests' null law
// needs (io/carriers.h): the header lines
//   ##cases=N1 and ##controls=N0                        (binary)
//   ##residuals=skewness=S,excess_kurtosis=K and
//   ##residual_law=E1:M1,E2:M2,...                      (quantitative)
// after ##null_model, and the columns CASE_ALT_COUNT, CONTROL_ALT_COUNT
// (alternative alleles among the cases' and the controls' calls; NA for a
// quantitative trait), P (the variant's two-sided p-value in this study:
// the saddlepoint's where the normal one is below 0.05), VAR_ADJ (the
// variance that gives P by the normal test), SHIFT and CARRIERS between
// N_CALLED and SCORE.
#ifndef ZARN_IO_STUDY_FILE_H
#define ZARN_IO_STUDY_FILE_H

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/bgzf_writer.h"
#include "io/gene_rules.h"
#include "io/output_file.h"
#include "io/reader.h"

// The formats written and read here.
inline constexpr const char *study_format_name = "ZARN-study-1";
inline constexpr const char *study_format_name_2 = "ZARN-study-2";

// The column lines, as written.
inline constexpr const char *study_column_line = "#GENE\tCHR\tPOS\tREF\tALT\tALT_COUNT\tN_CALLED\tSCORE\tCOV";
inline constexpr const char *study_column_line_2 =
    "#GENE\tCHR\tPOS\tREF\tALT\tALT_COUNT\tN_CALLED\tCASE_ALT_COUNT\tCONTROL_ALT_COUNT\tP\tVAR_ADJ\tSHIFT\tCARRIERS\tSCORE\tCOV";

struct StudyHeader {
    int version = 1;  // of the format
    long long samples = 0;
    std::string trait;  // "quantitative" or "binary"
    std::vector<std::string> covariates;
    std::string null_model;
    // Format 2, binary.
    long long cases = 0, controls = 0;
    // Format 2, quantitative: the residuals' moments and their law, points of
    // the standardised residuals with their masses: the 32 smallest and the
    // 32 largest residuals as they are, where a few carriers' tails are
    // decided, and the means of 192 equal-mass bins between (every residual
    // as it is up to 256 samples).
    double skewness = 0, excess_kurtosis = 0;
    std::vector<double> residual_law, residual_mass;
    bool binary() const { return trait == "binary"; }
};

// What the rows of a file hold besides the first columns: its format
// version and, for format 2, its trait.
struct StudyLayout {
    int version = 1;
    bool binary = false;
};
inline StudyLayout layout_of(const StudyHeader &header) { return {header.version, header.binary()}; }

struct StudyVariant {
    std::string chrom;
    long long pos = 0;
    std::string ref, alt;
    long long alt_count = 0;  // alternative alleles among the called genotypes
    long long n_called = 0;   // samples with a called genotype
    double score = 0;
    // Covariances with the gene's variants 0..i, the last the variance.
    std::vector<double> cov;
    // Format 2: the cases' and controls' alternative alleles (-1 for a
    // quantitative trait), the study's p-value and the variance that gives
    // it, the shift and the carriers' field as written.
    long long case_alt_count = -1, control_alt_count = -1;
    double p = 1, var_adj = 0, shift = 0;
    std::string carriers = ".";
};

struct StudyGene {
    std::string id;
    std::vector<StudyVariant> variants;
    long long first_row = 0;  // line of its first row in the file
};

// Appends a gene's rows as the per-study file holds them; variant i must
// hold i+1 covariances (FatalError otherwise).
// The rows of format `version` (1, or 2 with its further columns).
void append_gene_rows(std::string &text, const StudyGene &gene, int version = 1);

// The same with the covariances taken from packed, the lower triangle by
// rows (variant i's i + 1 numbers at i (i + 1) / 2), and each variant's own
// cov left empty: a large gene's covariances are then held once.
void append_gene_rows(std::string &text, const StudyGene &gene, const double *packed, int version = 1);

// Writes a per-study file under a temporary name; it takes its name at
// finish(), so that a run that stops leaves no half-written file. A name
// ending in .gz gets BGZF, any other plain text.
class StudyFileWriter {
public:
    StudyFileWriter(const std::string &path, const StudyHeader &header);
    // Appends a gene's rows; variant i must hold i+1 covariances.
    void write_gene(const StudyGene &gene);
    // The format of the rows: append_gene_rows with layout().version.
    const StudyLayout &layout() const { return layout_; }
    // Appends rows made by append_gene_rows; a long text goes out as it
    // stands, without a copy.
    void write_rows(std::string_view rows);
    // Writes the closing line and gives the file its name.
    void finish();

private:
    // Hands the gathered text to the file, compressed or not.
    void emit();

    OutputFile out_;
    std::unique_ptr<BgzfWriter> bgzf_;  // null for plain text
    std::string text_;
    StudyLayout layout_;
};

// The rows of whole genes of a per-study file, as read in file order, so
// that they can be parsed apart from the reading (on other threads).
struct StudyRows {
    std::string text;                 // the rows, each ended by a line feed
    std::vector<std::size_t> row_at;  // where row r starts in text, and one more: the end
    std::vector<long long> line;      // the line number of row r
    std::vector<std::size_t> gene_at; // gene g is rows [gene_at[g], gene_at[g + 1])
    // What the reading met after the last row (a fault of the file or of
    // its reading), to be thrown once the rows before it are checked.
    std::exception_ptr fault;

    std::size_t genes() const { return gene_at.empty() ? 0 : gene_at.size() - 1; }
    void clear();
};

// A variant as parsed; its texts are views of the rows.
struct ParsedVariant {
    std::string_view chrom, ref, alt;
    long long pos = 0, alt_count = 0, n_called = 0;
    double score = 0;
    // Format 2 (as in StudyVariant).
    long long case_alt_count = -1, control_alt_count = -1;
    double p = 1, var_adj = 0, shift = 0;
    std::string_view carriers = ".";
};


// A gene as parsed: variant i's covariances are cov[i (i + 1) / 2] to
// cov[i (i + 1) / 2 + i], the last its variance.
struct ParsedGene {
    std::string_view id;
    long long first_row = 0;
    std::vector<ParsedVariant> variants;
    std::vector<double> cov;
};

// Parses and checks gene g of rows, as a file of `samples` samples at path
// must have it (format 1, or as layout says). FatalError names the file and
// row of the first fault; the variants before the faulty row are then in
// gene.
void parse_gene(const StudyRows &rows, std::size_t g, const std::string &path, long long samples, ParsedGene &gene);
void parse_gene(const StudyRows &rows, std::size_t g, const std::string &path, long long samples,
                const StudyLayout &layout, ParsedGene &gene);

// The genes of a file met so far, to refuse a gene whose rows are not
// adjacent: add() throws FatalError naming the row when id was met before.
class GeneRegister {
public:
    explicit GeneRegister(std::string path) : path_(std::move(path)) {}
    void add(std::string_view id, long long first_row);

private:
    std::string path_;
    GeneFirstRows first_rows_;
};

// Reads a per-study file gene by gene, or in runs of genes' rows to be
// parsed elsewhere: memory holds what was asked for. Every fault is a
// FatalError naming the file and row.
class StudyFileReader {
public:
    // Opens the file and reads its header. With threads > 1, a compressed
    // file is decompressed ahead in threads of its own.
    explicit StudyFileReader(const std::string &path, int threads = 1);
    const std::string &path() const { return path_; }
    const StudyHeader &header() const { return header_; }
    // The next gene, parsed and checked (a gene listed twice included);
    // false after the last one (the closing line seen).
    bool next_gene(StudyGene &gene);
    // The rows of the next whole genes, as many as make `bytes` of text
    // (at least one gene); false when no gene and no fault is left. A fault
    // of the reading is not thrown but kept in rows.fault, after the rows
    // read before it; nothing is read after it. The rows are not parsed:
    // parse_gene and a GeneRegister check them.
    bool next_rows(StudyRows &rows, std::size_t bytes);

private:
    bool next_line(std::string_view &row);
    void read_header();
    void add_row(StudyRows &rows, std::string_view row) const;
    [[noreturn]] void refuse(const std::string &reason) const;

    std::string path_;
    std::unique_ptr<RowReader> rows_;
    StudyHeader header_;
    long long line_ = 0;
    // The first row of the next gene, read ahead; empty when none.
    std::string pending_;
    long long pending_line_ = 0;
    bool ended_ = false;
    // The sequential reading's own parts.
    StudyRows rows_read_;
    ParsedGene parsed_;
    GeneRegister seen_;
};

#endif
