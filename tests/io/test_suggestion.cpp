// Suggestions for mistyped option words, method names and column names.
#include <gtest/gtest.h>

#include "io/suggestion.h"

// Equal strings are not one edit apart, and a change of case counts as a replacement for each
// letter, so -mac and -MAC are three edits apart. A swap must be of neighbours: abc to cba fails,
// and -sntudy to -nstduy fails because it takes two swaps.
TEST(OneEditApart, InsertionDeletionReplacementAndAdjacentSwap) {
    struct Case {
        const char *a, *b;
        bool apart;
    } cases[] = {
        {"skat", "skato", true},       {"skato", "skat", true},         {"-nstudi", "-nstudy", true},
        {"-nsutdy", "-nstudy", true},  {"-MCA", "-MAC", true},          {"acta", "acat", true},
        {"-method", "-method", false}, {"quad", "quadratic", false},    {"-sntudy", "-nstduy", false},
        {"ab", "ba", true},            {"abc", "cba", false},           {"", "a", true},
        {"-mac", "-MAC", false},       {"burdne", "burden", true},      {"-ifiles", "-ifile", true},
    };
    for (const Case &c : cases) EXPECT_EQ(one_edit_apart(c.a, c.b), c.apart) << c.a << " " << c.b;
}

TEST(DidYouMean, CaseFirstThenOneEditThenNothing) {
    const std::vector<std::string> options = {"-nstudy", "-MAC_LB", "-MAC", "-method", "-mvn"};
    // Three letters differ, so the one-edit rule alone would miss this; the case-blind match has
    // to find it.
    EXPECT_EQ(did_you_mean("-mac", options), "Did you mean '-MAC'? Upper and lower case differ.");
    EXPECT_EQ(did_you_mean("-MAC_lb", options), "Did you mean '-MAC_LB'? Upper and lower case differ.");
    EXPECT_EQ(did_you_mean("-MAX", options), "Did you mean '-MAC'?");
    EXPECT_EQ(did_you_mean("-mvm", options), "Did you mean '-mvn'?");
    // Dropping the last C gives -MAC and replacing it gives -MACE or -MACD; ties are all listed,
    // in the order of the options.
    EXPECT_EQ(did_you_mean("-MACC", {"-MAC", "-MACE", "-MACD"}), "Did you mean '-MAC', '-MACE' or '-MACD'?");
    EXPECT_EQ(did_you_mean("-threads", options), "");
    // A word that is itself an option gets no suggestion.
    EXPECT_EQ(did_you_mean("-method", options), "");
}

// Column names come from files: shown as messages show input. Nothing
// typed suggests nothing, not even a one-letter column.
TEST(DidYouMean, ColumnNamesOfAFile) {
    EXPECT_EQ(did_you_mean("count", {"FID", "COUNT", "y"}), "Did you mean 'COUNT'? Upper and lower case differ.");
    // The trailing carriage return is the one inserted character, and the message must show it
    // escaped.
    EXPECT_EQ(did_you_mean("age", {"age\r", "sex"}), "Did you mean 'age\\r'?");
    // An empty string is one insertion from y, so the edit rule alone would suggest both columns.
    EXPECT_EQ(did_you_mean("", {"y", "x"}), "");
}
