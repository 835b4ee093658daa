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

// Every gene of a group file, as "row:GENE:V1,V2", with the row of each
// variant on a line after the gene's first after it ("V3@4").
std::vector<std::string> genes_of(const std::string &path, GroupFormat format = GroupFormat::groups) {
    // Faults can come from this constructor as well as from next, so the refusal tests wrap the
    // whole call of genes_of.
    GroupReader reader(path, format);
    std::vector<std::string> genes;
    // One GroupLine serves for all genes, so each call of next has to replace what the gene before
    // left in it.
    for (GroupLine group; reader.next(group);) {
        std::string text = std::to_string(group.row) + ":" + group.gene + ":";
        for (std::size_t k = 0; k < group.variants.size(); ++k) {
            text += (k ? "," : "") + group.variants[k];
            // Rows are shown only where they differ from the gene's own: a gene begun at row 1
            // with variants on rows 1, 2 and 4 gives "1:G1:rs1,1:200:A:G@2,rs9@4".
            if (group.row_of(k) != group.row) text += "@" + std::to_string(group.row_of(k));
        }
        genes.push_back(text);
    }
    return genes;
}

}  // namespace

// A byte-order mark, CRLF line ends, blank lines, tabs and compression
// change nothing but the row numbers of the blank lines.
TEST(GroupFile, GenesAsTheRowReaderGivesThem) {
    const fs::path dir = fresh_dir("group-file");
    // Rows 2 and 3 are blank, one empty and one of a space and a tab, so G2 is at row 4. The last
    // line has no line end and must still be read. The escape \xBF stops before the G, which is no
    // hexadecimal digit.
    write_file(dir / "a.txt", "\xEF\xBB\xBFG1 rs1 1:200:A:G\r\n\r\n \t\nG2\trs3\r\nG3 rs1");
    // Two blank lines here too, so that the rows agree with those of the plain file and one
    // expected list serves both.
    write_file(dir / "b.gz", gzip_writer::gzip("G1 rs1 1:200:A:G\n\n\nG2 rs3\nG3 rs1\n"));
    const std::vector<std::string> expected = {"1:G1:rs1,1:200:A:G", "4:G2:rs3", "5:G3:rs1"};
    EXPECT_EQ(genes_of((dir / "a.txt").string()), expected);
    EXPECT_EQ(genes_of((dir / "b.gz").string()), expected);
    // A file of blank lines alone is no fault; it gives no genes.
    write_file(dir / "empty.txt", "\n\n");
    EXPECT_TRUE(genes_of((dir / "empty.txt").string()).empty());
    fs::remove_all(dir);
}

TEST(GroupFile, RefusesWhatAPerStudyFileCannotHold) {
    const fs::path dir = fresh_dir("group-file-refusals");
    // Kept as a string because the expected messages are built from it.
    const std::string path = (dir / "g.txt").string();
    // Messages are compared whole, with their line ends. A gene met again is reported with the
    // first row of its first run: in the case of rows 1, 2 and 5 that is row 1, not row 2. The
    // text with a NUL byte is built with its length, 14, since a plain literal would end at that
    // byte.
    const struct {
        const char *what;
        std::string text, message;
    } cases[] = {
        {"header mark after a gene", "#GENE VARIANTS\nG1 rs1\n#G2 rs2\n",
         "Error: " + path + ", row 3: the gene ID '#G2' begins with '#', which marks the header lines of a per-study file.\n"},
        {"closing line", "G1 rs1\n##end x\n",
         "Error: " + path + ", row 2: the gene ID '##end' begins with '#', which marks the header lines of a per-study file.\n"},
        {"no variant", "G1 rs1\n\nG2 \t\n", "Error: " + path + ", row 3: the gene G2 lists no variant.\n"},
        {"gene again", "G1 rs1\nG2 rs2\nG1 rs3\n",
         "Error: " + path + ", row 3: gene 'G1' is listed again (first at row 1); the lines of a gene must be adjacent.\n"},
        {"gene again after its lines", "G1 rs1\nG1 rs2\n\nG2 rs2\nG1 rs3\n",
         "Error: " + path + ", row 5: gene 'G1' is listed again (first at row 1); the lines of a gene must be adjacent.\n"},
        {"only commas", "G1 rs1\nG2 ,, ,\n", "Error: " + path + ", row 2: the gene G2 lists no variant.\n"},
        {"a line of a gene without variants", "G1 rs1\nG1\n", "Error: " + path + ", row 2: the gene G1 lists no variant.\n"},
        {"long gene without variants", "G1 rs1\n" + std::string(5000, 'L'),
         "Error: " + path + ", row 2: the gene " + std::string(60, 'L') + "... (5000 bytes) lists no variant.\n"},
        {"nul", std::string("G1 rs1\nG2 r\0s\n", 14),
         "\nError: Row 2 of file '" + path + "' holds a NUL byte; input files must be plain text.\n"},
    };
    for (const auto &c : cases) {
        write_file(path, c.text);
        // The genes read before the fault are dropped here; only the message counts.
        EXPECT_EQ(error_of([&] { genes_of(path); }), c.message) << c.what;
    }
    fs::create_directory(dir / "folder");
    // A folder is refused on construction, before next is called.
    EXPECT_EQ(error_of([&] { GroupReader reader((dir / "folder").string()); }),
              "fail\nError: Cannot open input file '" + (dir / "folder").string() + "'.\n");
    fs::remove_all(dir);
}

// The conventions of gene-set files give the genes of the plain form: a
// header of '#' lines, variants separated by commas, SKAT's SetID form of a
// variant a line (adjacent lines of a gene are one gene), and regenie's set
// list (GENE CHR POS VARIANTS).
TEST(GroupFile, EveryConventionGivesTheSameGenes) {
    const fs::path dir = fresh_dir("group-file-forms");
    const std::string path = (dir / "g.txt").string();
    // Header lines and blank lines give no gene but still count as rows: after two header lines G1
    // is at row 3. Commas at the end of a line or beside blanks must not produce empty variants.
    // The chromosome and position of a set list do not show in the expected texts, as genes_of
    // prints neither.
    const struct {
        const char *what, *text;
        GroupFormat format;
        std::vector<std::string> genes;
    } cases[] = {
        {"plain", "G1 rs1 1:200:A:G rs9\nG2 rs3\n", GroupFormat::groups, {"1:G1:rs1,1:200:A:G,rs9", "2:G2:rs3"}},
        {"header lines", "##made by hand\n#GENE VARIANTS\nG1 rs1 1:200:A:G rs9\nG2 rs3\n", GroupFormat::groups,
         {"3:G1:rs1,1:200:A:G,rs9", "4:G2:rs3"}},
        {"commas", "G1 rs1,1:200:A:G,rs9,\nG2\trs3\n", GroupFormat::groups, {"1:G1:rs1,1:200:A:G,rs9", "2:G2:rs3"}},
        {"commas and blanks", "G1 rs1, 1:200:A:G ,rs9\nG2 rs3\n", GroupFormat::groups,
         {"1:G1:rs1,1:200:A:G,rs9", "2:G2:rs3"}},
        {"SetID", "G1\trs1\nG1\t1:200:A:G\n\nG1\trs9\nG2\trs3\n", GroupFormat::groups,
         {"1:G1:rs1,1:200:A:G@2,rs9@4", "5:G2:rs3"}},
        {"lines of several variants", "G1 rs1 1:200:A:G\nG1 rs9\nG2 rs3\n", GroupFormat::groups,
         {"1:G1:rs1,1:200:A:G,rs9@2", "3:G2:rs3"}},
        {"set list", "G1 1 100 rs1,1:200:A:G,rs9\nG2 2 300 rs3\n", GroupFormat::set_list,
         {"1:G1:rs1,1:200:A:G,rs9", "2:G2:rs3"}},
        {"set list with a header", "#GENE CHR POS VARIANTS\nG1\t1\t100\trs1,1:200:A:G,rs9\nG2 2 300 rs3,\n",
         GroupFormat::set_list, {"2:G1:rs1,1:200:A:G,rs9", "3:G2:rs3"}},
        {"header only", "#GENE VARIANTS\n", GroupFormat::groups, {}},
    };
    for (const auto &c : cases) {
        write_file(path, c.text);
        // The format is passed with each case, as the set lists have two more fields between the
        // gene and its variants.
        EXPECT_EQ(genes_of(path, c.format), c.genes) << c.what;
    }
    fs::remove_all(dir);
}

TEST(GroupFile, SetListRefusals) {
    const fs::path dir = fresh_dir("group-file-set-list");
    const std::string path = (dir / "s.txt").string();
    // Fields are split at blanks before the commas matter, so "rs1, rs2" makes five fields instead
    // of four. The group file's line has four by chance and gets past that count, to be caught by
    // its third field, rs2, which is no position. Unlike in the plain form, adjacent lines of one
    // gene are not joined but refused.
    const struct {
        const char *what;
        std::string text, message;
    } cases[] = {
        {"three fields", "G1 1 100 rs1\nG2 1 200\n",
         "Error: " + path + ", row 2: 3 fields where a set list has 4: the gene, its chromosome, its position and its "
                            "variants separated by commas.\n"},
        {"variants after blanks", "G1 1 100 rs1, rs2\n",
         "Error: " + path + ", row 1: 5 fields where a set list has 4: the gene, its chromosome, its position and its "
                            "variants separated by commas.\n"},
        {"a group file's line", "G1 rs1 rs2 rs3\n",
         "Error: " + path + ", row 1: the position 'rs2' of gene 'G1' is not a whole number.\n"},
        {"position", "G1 1 1e5 rs1\n", "Error: " + path + ", row 1: the position '1e5' of gene 'G1' is not a whole number.\n"},
        {"no variant", "G1 1 100 ,\n", "Error: " + path + ", row 1: the gene G1 lists no variant.\n"},
        {"gene on adjacent lines", "G1 1 100 rs1\nG1 1 100 rs2\n",
         "Error: " + path + ", row 2: gene 'G1' is listed again (first at row 1); a gene takes one line of a set list.\n"},
        {"header mark after a gene", "G1 1 100 rs1\n#G2 1 100 rs2\n",
         "Error: " + path + ", row 2: the gene ID '#G2' begins with '#', which marks the header lines of a per-study file.\n"},
    };
    for (const auto &c : cases) {
        write_file(path, c.text);
        EXPECT_EQ(error_of([&] { genes_of(path, GroupFormat::set_list); }), c.message) << c.what;
    }
    fs::remove_all(dir);
}

// Seeing whether a gene goes on needs the line after it: a fault of that
// line comes after the gene, so that faults are met in file order.
TEST(GroupFile, AFaultOfTheNextLineComesAfterTheGene) {
    const fs::path dir = fresh_dir("group-file-fault-order");
    const std::string path = (dir / "g.txt").string();
    // The length, 21, keeps the text whole past its NUL byte, which stands in row 3, the line
    // after the last one of G1.
    write_file(path, std::string("G1 rs1\nG1 rs2\nG2 r\0s\n", 21));
    // The reader is used directly because genes_of would lose G1 when the second call fails.
    GroupReader reader(path);
    GroupLine group;
    // This call must meet row 3 to know that G1 has ended, yet it has to succeed and give both
    // variants.
    ASSERT_TRUE(reader.next(group));
    EXPECT_EQ(group.gene, "G1");
    EXPECT_EQ(group.variants, (std::vector<std::string>{"rs1", "rs2"}));
    // The fault met while looking ahead is reported only now, by the call that asks for the gene
    // of row 3, and with that row's number.
    EXPECT_EQ(error_of([&] { reader.next(group); }),
              "\nError: Row 3 of file '" + path + "' holds a NUL byte; input files must be plain text.\n");
    fs::remove_all(dir);
}
