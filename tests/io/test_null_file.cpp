// The null file's header and fields: what is read, and what is refused
// with its reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "io/null_file.h"

namespace {

// The law of a quantitative study: count points E:M, equally spaced and of
// equal masses, of mean 0 and variance 1.
std::string law_values(std::size_t count) {
    // The points 0 to n-1 have variance (n * n - 1) / 12, so dividing by its root brings the law
    // to variance 1. For 256 points that is 65535 / 12 = 5461.25, an sd of about 73.9. The count
    // must be 2 or more: at 1 the sd is 0 and the point becomes 0 / 0.
    const double n = static_cast<double>(count), sd = std::sqrt((n * n - 1) / 12);
    std::string text;
    for (std::size_t p = 0; p < count; p++) {
        char point[64];
        // The comma goes before every point but the first, so the text has none at its end. 17
        // significant digits let a double be read back unchanged. The room is enough: two numbers
        // of at most 24 characters, a comma, a colon and the closing NUL make 51.
        std::snprintf(point, sizeof point, "%s%.17g:%.17g", p ? "," : "", (static_cast<double>(p) - (n - 1) / 2) / sd,
                      1 / n);
        text += point;
    }
    return text;
}

// Feeds the rows of a header; the error's report, or "" when it is read
// whole and the next row is not taken.
std::string header_outcome(const std::vector<std::string> &rows, int studies) {
    NullHeader header("n.txt", studies);
    try {
        // Raised before each row is taken, so the first row is row 1, as the reports count them.
        long long line = 0;
        for (const std::string &row : rows)
            if (!header.take(row, ++line)) break;
        // Reached both when the rows run out and when take() declines a row. With no rows at all
        // the loop never calls take(), so this call has to be made for an empty file too.
        header.end_of_file();
    } catch (const FatalError &error) {
        return error.report;
    }
    return "";
}

}  // namespace

TEST(NullHeader, ReadsTheStudiesAndStopsAtTheFirstRow) {
    NullHeader header("n.txt", 3);
    const std::string law = "##study=2,quantitative,law=" + law_values(256);
    // The rows vary what a reader must tolerate: a carriage return left at the end of the first,
    // an unknown ## line between two studies, and tabs in the column line where the refused
    // headers below use spaces.
    const std::vector<std::string> rows = {"##fileformat=ZARN-null-1\r", "##study=1,binary", law, "##other=passed over",
                                           "##study=3,normal", "#GENE\tSTUDY_1\tSTUDY_2\tSTUDY_3", "G1\tNA\tN\tN"};
    // The last row is left out, since it is the one to be declined. r + 1 is also the row's
    // number, counted from 1.
    for (std::size_t r = 0; r + 1 < rows.size(); r++) EXPECT_TRUE(header.take(rows[r], r + 1)) << r;
    EXPECT_FALSE(header.take(rows.back(), 7));
    // The assertions here and on the sizes below end the test before an index could run past a
    // vector that came out too short.
    ASSERT_TRUE(header.complete());
    ASSERT_EQ(header.studies().size(), 3u);
    EXPECT_EQ(header.studies()[0].kind, NullStudy::binary);
    EXPECT_EQ(header.studies()[1].kind, NullStudy::quantitative);
    ASSERT_EQ(header.studies()[1].law.size(), 256u);
    ASSERT_EQ(header.studies()[1].mass.size(), 256u);
    // The last point is (255 - 127.5) / sd, that is 127.5 / 73.9 or about 1.7253.
    EXPECT_NEAR(header.studies()[1].law.back(), 255.0 / 2 / std::sqrt((256.0 * 256 - 1) / 12), 1e-15);
    // Compared exactly: 1/256 is a power of two, so neither the division nor its decimal text
    // 0.00390625 rounds.
    EXPECT_EQ(header.studies()[1].mass[0], 1.0 / 256);
    EXPECT_EQ(header.studies()[2].kind, NullStudy::normal);
}

TEST(NullHeader, RefusedHeaders) {
    const std::string start = "##fileformat=ZARN-null-1";
    const std::string columns2 = "#GENE STUDY_1 STUDY_2";
    // Each case departs from a readable header in one place, and the whole report is compared, row
    // number included. For example, the law 1:0.5,-1:0.5 would have masses summing to 1, mean 0
    // and variance 1; with 0.4 as the second mass the sum is 0.9 and the mean 0.1. The studies
    // member is the count handed to NullHeader, which the report on a wrong number of studies
    // quotes as -nstudy.
    const struct {
        std::vector<std::string> rows;
        int studies;
        const char *report;
    } cases[] = {
        {{}, 1, "\nError: File 'n.txt' holds no row; a null file begins with the line '##fileformat=ZARN-null-1'.\n"},
        {{"G1 N"}, 1, "\nError: Row 1 of file 'n.txt' is not the line '##fileformat=ZARN-null-1' that begins a null file.\n"},
        {{"##fileformat=ZARN-null-2"}, 1,
         "\nError: Row 1 of file 'n.txt' gives the format 'ZARN-null-2'; a null file is of format ZARN-null-1.\n"},
        {{start, "##study=1,binary"}, 1,
         "\nError: File 'n.txt' ends before the column line '#GENE STUDY_1 ... STUDY_K' that ends the header of a "
         "null file.\n"},
        {{start, "##study=1,binary", "G1 N"}, 1,
         "\nError: Row 3 of file 'n.txt' is neither a header line (##) nor the column line '#GENE STUDY_1 ... "
         "STUDY_K' that ends the header of a null file.\n"},
        {{start, "##study=2,binary"}, 1,
         "\nError: Row 2 of file 'n.txt' holds the study line '##study=2,binary': it describes study '2' where study 1 "
         "is expected.\n"},
        {{start, "##study=1,Binary"}, 1,
         "\nError: Row 2 of file 'n.txt' holds the study line '##study=1,Binary': the kind 'Binary' is none of "
         "normal, binary and quantitative.\n"},
        {{start, "##study=1,normal,law=1"}, 1,
         "\nError: Row 2 of file 'n.txt' holds the study line '##study=1,normal,law=1': nothing follows the kind of a "
         "normal or binary study.\n"},
        {{start, "##study=1,quantitative"}, 1,
         "\nError: Row 2 of file 'n.txt' holds the study line '##study=1,quantitative': a quantitative study gives "
         "its residuals' law after 'law='.\n"},
        {{start, "##study=1,quantitative,law=1,2,3"}, 1,
         "\nError: Row 2 of file 'n.txt' holds the study line '##study=1,quantitative,law=1,2,3': the law holds the "
         "point '1' is not E:M with a positive mass M.\n"},
        {{start, "##study=1,quantitative,law=1:0.5,nan:0.5"}, 1,
         "\nError: Row 2 of file 'n.txt' holds the study line '##study=1,quantitative,law=1:0.5,nan:0.5': the law "
         "holds the point 'nan:0.5' is not E:M with a positive mass M.\n"},
        {{start, "##study=1,quantitative,law=1:0.5,-1:0.4"}, 1,
         "\nError: Row 2 of file 'n.txt' holds the study line '##study=1,quantitative,law=1:0.5,-1:0.4': the law "
         "holds masses that do not sum to 1, or a law whose mean is not 0 or whose variance is not 1.\n"},
        {{start, "##study=1,binary", "##study=2,binary", columns2}, 3,
         "\nError: Row 4 of file 'n.txt' ends a header that describes 2 studies where -nstudy is 3.\n"},
        {{start, "##study=1,binary", "##study=2,binary", "#GENE STUDY_2 STUDY_1"}, 2,
         "\nError: Row 4 of file 'n.txt' is not the column line '#GENE STUDY_1 STUDY_2' of its 2 studies.\n"},
        {{start, "##study=1,binary", "##study=2,binary", columns2 + " STUDY_3"}, 2,
         "\nError: Row 4 of file 'n.txt' is not the column line '#GENE STUDY_1 STUDY_2' of its 2 studies.\n"},
    };
    // An outcome of "" would mean the header was accepted, and so fails against every report here.
    // The number printed on failure is the case's count of rows, which several cases share.
    for (const auto &c : cases) EXPECT_EQ(header_outcome(c.rows, c.studies), c.report) << c.rows.size();
    // A long line is quoted as an excerpt.
    const std::string report = header_outcome({start, "##study=1,quantitative,law=" + law_values(5000)}, 1);
    // Only parts of this report are looked for, as the excerpt is cut from generated numbers. The
    // law itself has mean 0, variance 1 and masses of 1/5000, so its 5000 points are what gets it
    // refused.
    EXPECT_NE(report.find("...' ("), std::string::npos) << report;
    EXPECT_NE(report.find("the law holds more than 4096 points"), std::string::npos) << report;
}

TEST(NullField, ReadAndRefusedFields) {
    // An empty fault marks a text that must be accepted. The study's kind decides the form of a
    // carrier: 1:0.9:0.3 is read for a binary study and refused for a quantitative one, which
    // takes 2:1.5.
    const struct {
        const char *text;
        NullStudy::Kind kind;
        NullField::What what;
        const char *fault;
    } cases[] = {
        {"NA", NullStudy::normal, NullField::absent, ""},
        {"N", NullStudy::normal, NullField::normal, ""},
        {"N", NullStudy::binary, NullField::normal, ""},
        {"0.5|.", NullStudy::binary, NullField::carriers, ""},
        {"-0.125|1:0.9:0.3,4:-0.1:0.2", NullStudy::binary, NullField::carriers, ""},
        {"0.01|2:1.5", NullStudy::quantitative, NullField::carriers, ""},
        {"0.5|1:0.9:0.3", NullStudy::normal, NullField::absent, "a normal study's field is N or NA"},
        {"na", NullStudy::binary, NullField::absent, "a field is NA, N or SHIFT|CARRIERS"},
        {"x|.", NullStudy::binary, NullField::absent, "the shift is not a finite number"},
        {"inf|.", NullStudy::binary, NullField::absent, "the shift is not a finite number"},
        {"|.", NullStudy::binary, NullField::absent, "the shift is not a finite number"},
        {"0.5|1:0.9", NullStudy::binary, NullField::absent, "the carrier '1:0.9' is not ID:GT:MU"},
        {"0.5|1:0.9:0.3", NullStudy::quantitative, NullField::absent, "the carrier '1:0.9:0.3' is not ID:GT"},
        {"0.5|2:0.9:0.3,1:0.1:0.2", NullStudy::binary, NullField::absent,
         "carrier numbers that are not increasing whole numbers"},
    };
    for (const auto &c : cases) {
        // A new field and fault for each case, so that nothing left by one text can pass for the
        // result of the next.
        NullField field;
        std::string fault;
        EXPECT_EQ(parse_null_field(c.text, c.kind, field, fault), *c.fault == '\0') << c.text;
        // Checked for accepted texts too: the parser must leave the fault empty when it succeeds.
        EXPECT_EQ(fault, c.fault) << c.text;
        // After a refusal the field is not looked at, so the value of what in those cases is only
        // a filler.
        if (*c.fault == '\0') {
            EXPECT_EQ(field.what, c.what) << c.text;
        }
    }
    NullField field;
    std::string fault;
    // The values are checked one by one here, as the table above compares only the kind of field.
    // Carriers stay in the order of the text, so index 1 is the one with id 4.
    ASSERT_TRUE(parse_null_field("-0.125|1:0.9:0.3,4:-0.1:0.2", NullStudy::binary, field, fault));
    EXPECT_EQ(field.shift, -0.125);
    ASSERT_EQ(field.list.carriers.size(), 2u);
    EXPECT_EQ(field.list.carriers[1].id, 4u);
    EXPECT_EQ(field.list.carriers[1].gt, -0.1);
    EXPECT_EQ(field.list.carriers[1].mu, 0.2);
    // The row, the study number and the fault are put into the report as given; the fault is the
    // one the parser gives for this same text in the table above.
    EXPECT_EQ(null_field_error("n.txt", 7, 2, "x|.", "the shift is not a finite number").report,
              "\nError: Row 7 of file 'n.txt' holds the field 'x|.' for study 2: the shift is not a finite number.\n");
}
