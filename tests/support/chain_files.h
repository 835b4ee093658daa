// What the end-to-end tests of the chain from genotypes to p-values share:
// a program run in a folder, and the files of the chain read back at full
// precision (per-study files written plain, score files, results files).
#ifndef ZARN_TESTS_CHAIN_FILES_H
#define ZARN_TESTS_CHAIN_FILES_H

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_folders.h"
#include "test_files.h"

// Runs `program args` through the shell in dir.
inline RunResult run_in(const std::filesystem::path &dir, const std::string &program, const std::string &args) {
    return run_command(dir, "'" + program + "' " + args);
}

inline std::vector<std::string> split_words(const std::string &line, char separator) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; std::getline(in, word, separator);) words.push_back(word);
    return words;
}

// A per-study file written with --no-compress: its rows, its sample size and
// the dispersion named in its null-model line.
struct StudyRow {
    std::string gene, chrom;
    long long pos = 0;
    std::string ref, alt;
    long long n_called = 0;
    double score = 0, variance = 0;
};
struct StudyText {
    long long samples = 0;
    double phi = 0;
    std::vector<StudyRow> rows;
};

inline StudyText read_study_text(const std::filesystem::path &path) {
    StudyText study;
    std::istringstream in(read_file(path));
    // The SCORE column: the 8th of format 1, the 14th of format 2.
    std::size_t score = 7;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("##samples=", 0) == 0) study.samples = std::stoll(line.substr(10));
        if (line.rfind("##null_model=", 0) == 0) study.phi = std::stod(line.substr(line.find(" phi=") + 5));
        if (line.rfind("#GENE", 0) == 0) {
            const std::vector<std::string> names = split_words(line, '\t');
            score = static_cast<std::size_t>(std::find(names.begin(), names.end(), "SCORE") - names.begin());
        }
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> w = split_words(line, '\t');
        study.rows.push_back(
            {w[0], w[1], std::stoll(w[2]), w[3], w[4], std::stoll(w[6]), std::stod(w[score]), std::stod(w.back())});
    }
    return study;
}

// One gene of a score file: per study s, the scores u[s][i] and the full
// covariance v[s][i * k + j] (NaN where the study lacks the variant).
struct ScoreGene {
    std::string id;
    std::size_t k = 0;
    std::vector<std::vector<double>> u, v;
};

inline std::vector<ScoreGene> read_score_file(const std::filesystem::path &path, std::size_t studies) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        rows.emplace_back();
        for (std::string word; words >> word;) rows.back().push_back(word);
    }
    const auto value = [](const std::string &token) { return token == "NA" ? std::nan("") : std::stod(token); };
    std::vector<ScoreGene> genes;
    for (std::size_t r = 0; r < rows.size();) {
        ScoreGene gene;
        gene.id = rows[r][0];
        while (r + gene.k < rows.size() && rows[r + gene.k][0] == gene.id) ++gene.k;
        const std::size_t k = gene.k;
        gene.u.assign(studies, std::vector<double>(k));
        gene.v.assign(studies, std::vector<double>(k * k));
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t s = 0; s < studies; ++s) {
                const std::size_t first = 1 + s * (k + 1);
                gene.u[s][i] = value(rows[r + i].at(first));
                for (std::size_t j = 0; j < k; ++j) gene.v[s][i * k + j] = value(rows[r + i].at(first + 1 + j));
            }
        genes.push_back(std::move(gene));
        r += k;
    }
    return genes;
}

// A results file's lines after the header, as words: gene, statistic,
// p-value and, for every method but the quadratic, the flag.
inline std::vector<std::vector<std::string>> read_results(const std::filesystem::path &path) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(read_file(path));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) lines.push_back(split_words(line, '\t'));
    return lines;
}

#endif
