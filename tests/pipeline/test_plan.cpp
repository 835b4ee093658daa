// The plan of a run: the split of the genes into parts of about equal
// estimated work.
#include <gtest/gtest.h>

#include <vector>

#include "pipeline/plan.h"

// A run split into parts: every gene in exactly one part, parts contiguous
// and in order, and about equal estimated work in each.
TEST(ChunkParts, ContiguousCompleteAndBalanced) {
    std::vector<int> sizes;
    for (int k = 0; k < 500; k++) sizes.push_back(1 + (k * 37) % 60);
    for (int method : {METHOD_QUADRATIC, METHOD_MAXIMUM, METHOD_WQUADRATIC})
        for (int parts : {1, 2, 3, 7}) {
            const std::vector<int> part = chunk_parts(sizes, 3, method, parts);
            ASSERT_EQ(part.size(), sizes.size());
            EXPECT_EQ(part.front(), 1);
            EXPECT_EQ(part.back(), parts);
            std::vector<double> rows(parts + 1, 0.0);
            for (std::size_t k = 0; k < part.size(); k++) {
                if (k > 0) {
                    EXPECT_TRUE(part[k] == part[k - 1] || part[k] == part[k - 1] + 1);
                }
                rows[part[k]] += sizes[k];
            }
            // With many more genes than parts, no part is left empty, nor
            // holds more than twice its share of the rows.
            for (int p = 1; p <= parts; p++) {
                EXPECT_GT(rows[p], 0.0) << p;
                EXPECT_LT(rows[p], 2.0 * 500 * 30.5 / parts) << p;
            }
        }
    // More parts than genes: some parts are empty, none out of range.
    const std::vector<int> few = chunk_parts({3, 4}, 1, METHOD_QUADRATIC, 5);
    for (int p : few) EXPECT_TRUE(p >= 1 && p <= 5);
    EXPECT_TRUE(chunk_parts({}, 1, METHOD_QUADRATIC, 3).empty());
}

