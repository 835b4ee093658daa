// The group file: its genes as the one row reader gives them, and every
// line that a per-study file could not hold refused at its row.
#include "io/group_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error_report.h"
#include "gzip_writer.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Every gene of a group file, as "row:GENE:V1,V2".
std::vector<std::string> genes_of(const std::string &path) {
    GroupReader reader(path);
    std::vector<std::string> genes;
    for (GroupLine group; reader.next(group);) {
        std::string text = std::to_string(group.row) + ":" + group.gene + ":";
        for (std::size_t k = 0; k < group.variants.size(); ++k) text += (k ? "," : "") + group.variants[k];
        genes.push_back(text);
    }
    return genes;
}

}  // namespace

// A byte-order mark, CRLF line ends, blank lines, tabs and compression
// change nothing but the row numbers of the blank lines.
TEST(GroupFile, GenesAsTheRowReaderGivesThem) {
    const fs::path dir = fresh_dir("group-file");
    write_file(dir / "a.txt", "\xEF\xBB\xBFG1 rs1 1:200:A:G\r\n\r\n \t\nG2\trs3\r\nG3 rs1");
    write_file(dir / "b.gz", gzip_writer::gzip("G1 rs1 1:200:A:G\n\n\nG2 rs3\nG3 rs1\n"));
    const std::vector<std::string> expected = {"1:G1:rs1,1:200:A:G", "4:G2:rs3", "5:G3:rs1"};
    EXPECT_EQ(genes_of((dir / "a.txt").string()), expected);
    EXPECT_EQ(genes_of((dir / "b.gz").string()), expected);
    write_file(dir / "empty.txt", "\n\n");
    EXPECT_TRUE(genes_of((dir / "empty.txt").string()).empty());
    fs::remove_all(dir);
}

TEST(GroupFile, RefusesWhatAPerStudyFileCannotHold) {
    const fs::path dir = fresh_dir("group-file-refusals");
    const std::string path = (dir / "g.txt").string();
    const struct {
        const char *what;
        std::string text, message;
    } cases[] = {
        {"header mark", "#GENE VARIANTS\n",
         "Error: " + path + ", row 1: the gene ID '#GENE' begins with '#', which marks the header lines of a per-study file.\n"},
        {"closing line", "G1 rs1\n##end x\n",
         "Error: " + path + ", row 2: the gene ID '##end' begins with '#', which marks the header lines of a per-study file.\n"},
        {"no variant", "G1 rs1\n\nG2 \t\n", "Error: " + path + ", row 3: the gene G2 lists no variant.\n"},
        {"gene again", "G1 rs1\nG2 rs2\nG1 rs3\n",
         "Error: " + path + ", row 3: gene 'G1' is listed again (first at row 1); a gene takes one line of the group file.\n"},
        {"gene on adjacent lines", "G1 rs1\nG1 rs2\n",
         "Error: " + path + ", row 2: gene 'G1' is listed again (first at row 1); a gene takes one line of the group file.\n"},
        {"long gene without variants", "G1 rs1\n" + std::string(5000, 'L'),
         "Error: " + path + ", row 2: the gene " + std::string(60, 'L') + "... (5000 bytes) lists no variant.\n"},
        {"nul", std::string("G1 rs1\nG2 r\0s\n", 14),
         "\nError: Row 2 of file '" + path + "' holds a NUL byte; input files must be plain text.\n"},
    };
    for (const auto &c : cases) {
        write_file(path, c.text);
        EXPECT_EQ(error_of([&] { genes_of(path); }), c.message) << c.what;
    }
    fs::create_directory(dir / "folder");
    EXPECT_EQ(error_of([&] { GroupReader reader((dir / "folder").string()); }),
              "fail\nError: Cannot open input file '" + (dir / "folder").string() + "'.\n");
    fs::remove_all(dir);
}
