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
#ifndef ZARN_IO_STUDY_FILE_H
#define ZARN_IO_STUDY_FILE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/bgzf_writer.h"
#include "io/output_file.h"
#include "io/reader.h"

// The format written and read here.
inline constexpr const char *study_format_name = "ZARN-study-1";

// The column line, as written.
inline constexpr const char *study_column_line = "#GENE\tCHR\tPOS\tREF\tALT\tALT_COUNT\tN_CALLED\tSCORE\tCOV";

struct StudyHeader {
    long long samples = 0;
    std::string trait;  // "quantitative" or "binary"
    std::vector<std::string> covariates;
    std::string null_model;
};

struct StudyVariant {
    std::string chrom;
    long long pos = 0;
    std::string ref, alt;
    long long alt_count = 0;  // alternative alleles among the called genotypes
    long long n_called = 0;   // samples with a called genotype
    double score = 0;
    // Covariances with the gene's variants 0..i, the last the variance.
    std::vector<double> cov;
};

struct StudyGene {
    std::string id;
    std::vector<StudyVariant> variants;
    long long first_row = 0;  // line of its first row in the file
};

// Appends a gene's rows as the per-study file holds them; variant i must
// hold i+1 covariances (FatalError otherwise).
void append_gene_rows(std::string &text, const StudyGene &gene);

// Writes a per-study file under a temporary name; it takes its name at
// finish(), so that a run that stops leaves no half-written file. A name
// ending in .gz gets BGZF, any other plain text.
class StudyFileWriter {
public:
    StudyFileWriter(const std::string &path, const StudyHeader &header);
    // Appends a gene's rows; variant i must hold i+1 covariances.
    void write_gene(const StudyGene &gene);
    // Appends rows made by append_gene_rows.
    void write_rows(std::string_view rows);
    // Writes the closing line and gives the file its name.
    void finish();

private:
    // Hands the gathered text to the file, compressed or not.
    void emit();

    OutputFile out_;
    std::unique_ptr<BgzfWriter> bgzf_;  // null for plain text
    std::string text_;
};

// Reads a per-study file gene by gene: memory holds one gene at a time (and
// the IDs of the genes already read, to refuse a gene listed twice). Every
// fault throws FatalError naming the file and row.
class StudyFileReader {
public:
    // Opens the file and reads its header.
    explicit StudyFileReader(const std::string &path);
    const std::string &path() const { return path_; }
    const StudyHeader &header() const { return header_; }
    // The next gene; false after the last one (the closing line seen).
    bool next_gene(StudyGene &gene);

private:
    bool next_line(std::string_view &row);
    void read_header();
    void parse_variant(std::string_view row, std::size_t index, StudyVariant &variant, std::string &gene_id);
    [[noreturn]] void refuse(const std::string &reason) const;

    std::string path_;
    std::unique_ptr<RowReader> rows_;
    StudyHeader header_;
    long long line_ = 0;
    // The first row of the next gene, read ahead; empty when none.
    std::string pending_;
    long long pending_line_ = 0;
    bool ended_ = false;
    std::map<std::string, long long> genes_seen_;  // ID -> its first row
};

#endif
