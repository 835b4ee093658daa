// Offset-indexed arrays, the fatal numeric error routine and the LU inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "numeric/utility.h"

#include "base/error.h"

namespace {

// Fills rows and columns 1..n of a fresh 0-based (n+1)x(n+1) matrix.
double **matrix_from(int n, std::initializer_list<double> rowwise) {
    // Both bounds are inclusive, so 0..n gives n + 1 rows and columns, and index 0 is a spare
    // border around the 1-based matrix.
    double **a = dmatrix(0, n, 0, n);
    for (int i = 0; i <= n; i++)
        for (int j = 0; j <= n; j++) a[i][j] = -7.0;  // sentinel for row/column 0
    // The list must hold at least n * n values, because the iterator advances without being
    // compared with end().
    auto it = rowwise.begin();
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= n; j++) a[i][j] = *it++;
    // The caller owns the block and has to release it with free_dmatrix and the same bounds, 0..n
    // both ways.
    return a;
}

}  // namespace

TEST(OffsetArrays, VectorsAddressTheirChosenRange) {
    double *v0 = dvector(0, 4);
    double *v1 = dvector(1, 5);
    for (int i = 0; i <= 4; i++) v0[i] = i;
    for (int i = 1; i <= 5; i++) v1[i] = 10 * i;
    // The element addressed by the lower index is the first of the block.
    EXPECT_EQ(&v1[5] - &v1[1], 4);
    EXPECT_EQ(v0[4], 4.0);
    EXPECT_EQ(v1[1], 10.0);
    free_dvector(v0, 0, 4);
    free_dvector(v1, 1, 5);

    int *iv = ivector(1, 3);
    iv[1] = 1;
    iv[3] = 3;
    EXPECT_EQ(iv[1] + iv[3], 4);
    free_ivector(iv, 1, 3);
}

TEST(OffsetArrays, MatrixIsOneRowMajorBlock) {
    double **m = dmatrix(0, 2, 0, 3);
    // Columns 0..3 make a row 4 wide, so row 1 starts 4 elements after row 0.
    EXPECT_EQ(m[1], m[0] + 4);
    EXPECT_EQ(&m[2][3] - &m[0][0], 11);  // the 12th and last element
    free_dmatrix(m, 0, 2, 0, 3);

    double **a = dmatrix(1, 3, 1, 3);
    EXPECT_EQ(&a[3][3] - &a[1][1], 8);
    EXPECT_EQ(a[2], a[1] + 3);
    free_dmatrix(a, 1, 3, 1, 3);
}

TEST(OffsetArrays, EmptyRangesAreValid) {
    // An upper bound one below the lower gives a count of -1 - 0 + 1 = 0, which is accepted; only
    // a smaller upper bound is an error.
    double *v = dvector(0, -1);
    free_dvector(v, 0, -1);
    int *iv = ivector(1, 0);
    free_ivector(iv, 1, 0);
    double **m = dmatrix(0, -1, 0, -1);
    free_dmatrix(m, 0, -1, 0, -1);
    double **rows_only = dmatrix(0, 2, 0, -1);
    free_dmatrix(rows_only, 0, 2, 0, -1);
}

// A numeric error travels up as FatalError and ends the run where the
// entry catches it, with the three lines of the numeric error routine.
TEST(NumericErrorsDeathTest, AllocationFailureReportsThreeLinesAndExits) {
    // The %s takes the message of each case. The anchors require the child's error output to be
    // these three lines and nothing else, and the parentheses in the messages are escaped because
    // the result is a regular expression.
    const char *expected = "^Numerical Recipes run-time error\\.\\.\\.\n%s\n\\.\\.\\.now exiting to system\\.\\.\\.\n$";
    char pattern[256];
    std::snprintf(pattern, sizeof pattern, expected, "allocation failure in dvector\\(\\)");
    // The count here is -2 - 0 + 1 = -1. EXPECT_EXIT runs the statement in a child process, so the
    // exit does not end the test program.
    EXPECT_EXIT(stop_on_exceptions([&] { dvector(0, -2); }), testing::ExitedWithCode(1), pattern);
    std::snprintf(pattern, sizeof pattern, expected, "allocation failure in ivector\\(\\)");
    EXPECT_EXIT(stop_on_exceptions([&] { ivector(5, 2); }), testing::ExitedWithCode(1), pattern);
    std::snprintf(pattern, sizeof pattern, expected, "allocation failure 1 in matrix\\(\\)");
    EXPECT_EXIT(stop_on_exceptions([&] { dmatrix(3, 0, 0, 1); }), testing::ExitedWithCode(1), pattern);
    std::snprintf(pattern, sizeof pattern, expected, "allocation failure 2 in matrix\\(\\)");
    EXPECT_EXIT(stop_on_exceptions([&] { dmatrix(0, 1, 4, 0); }), testing::ExitedWithCode(1), pattern);
    // The row pointers alone are modest, 2^20 + 1 of them, but the elements number more than 2^65,
    // beyond a 64-bit size. The failure must therefore be the second one, and the pattern above is
    // reused.
    EXPECT_EXIT(stop_on_exceptions([&] { dmatrix(0, 1 << 20, 0, INT64_C(1) << 45); }), testing::ExitedWithCode(1), pattern);
}

TEST(LuInverse, OneByOne) {
    double **a = matrix_from(1, {4.0});
    invv(a, 1);
    EXPECT_EQ(a[1][1], 0.25);
    // Row 0 and column 0 still hold the sentinel, which shows that the inverse works on 1..n only.
    EXPECT_EQ(a[0][0], -7.0);
    EXPECT_EQ(a[0][1], -7.0);
    free_dmatrix(a, 0, 1, 0, 1);
}

TEST(LuInverse, LaterRowWinsAnEqualFigureOfMerit) {
    double **a = matrix_from(2, {2, 1, 1, 1});
    int indx[3];
    // ludcmp overwrites its matrix with the factors, so the pivot check uses a separate copy from
    // the one that is inverted.
    double **f = matrix_from(2, {2, 1, 1, 1});
    ludcmp(f, 2, indx);
    // Each candidate is divided by the largest magnitude in its row: 2/2 = 1 for row 1 and 1/1 = 1
    // for row 2. On this tie the later row is taken.
    EXPECT_EQ(indx[1], 2);
    invv(a, 2);
    EXPECT_EQ(a[1][1], 1.0);
    EXPECT_EQ(a[1][2], -1.0);
    EXPECT_EQ(a[2][1], -1.0);
    EXPECT_EQ(a[2][2], 2.0);
    free_dmatrix(a, 0, 2, 0, 2);
    free_dmatrix(f, 0, 2, 0, 2);
}

TEST(LuInverse, ImplicitScalingChoosesThePivot) {
    double **a = matrix_from(2, {2, 100, 1, 1});
    int indx[3];
    ludcmp(a, 2, indx);
    // Row 1 has the larger entry, 2 against 1, but its scaled figure is 2/100 = 0.02 against 1/1 =
    // 1, so row 2 becomes the pivot.
    EXPECT_EQ(indx[1], 2);
    EXPECT_EQ(indx[2], 2);
    free_dmatrix(a, 0, 2, 0, 2);

    // The inverse of (2 100; 1 1) is (1 -100; -1 2) / -98.
    double **b = matrix_from(2, {2, 100, 1, 1});
    invv(b, 2);
    EXPECT_NEAR(b[1][1], -1.0 / 98, 1e-16);
    EXPECT_NEAR(b[1][2], 100.0 / 98, 1e-15);
    EXPECT_NEAR(b[2][1], 1.0 / 98, 1e-16);
    EXPECT_NEAR(b[2][2], -2.0 / 98, 1e-16);
    free_dmatrix(b, 0, 2, 0, 2);
}

TEST(LuInverse, ZeroPivotIsReplacedAndReported) {
    double **a = matrix_from(2, {1, 2, 1, 2});
    // Starts at a value other than the expected 0, so the check below proves that invv stored a
    // result.
    double merit = -1;
    invv(a, 2, &merit);
    EXPECT_EQ(merit, 0.0);
    // Eliminating the second of two equal rows leaves 2 - 1 * 2 = 0 as the last pivot, and 1e-40
    // takes its place. Back substitution for the first unit column then gives 1 / 1e-40 = 1e40
    // below and 0 - 2 * 1e40 = -2e40 here.
    EXPECT_DOUBLE_EQ(a[1][1], -2e40);
    EXPECT_DOUBLE_EQ(a[1][2], 2e40);
    EXPECT_DOUBLE_EQ(a[2][1], 1e40);
    EXPECT_DOUBLE_EQ(a[2][2], -1e40);
    free_dmatrix(a, 0, 2, 0, 2);
}

TEST(LuInverse, WellConditionedMatrixTimesInverseIsIdentity) {
    const int n = 4;
    double **a = matrix_from(n, {4, 1, 0.5, 0.2, 1, 3, 0.3, 0.1, 0.5, 0.3, 2, 0.4, 0.2, 0.1, 0.4, 1});
    // invv replaces its argument with the inverse, so the original is kept in a for the product
    // below.
    double **inv = matrix_from(n, {4, 1, 0.5, 0.2, 1, 3, 0.3, 0.1, 0.5, 0.3, 2, 0.4, 0.2, 0.1, 0.4, 1});
    double merit;
    invv(inv, n, &merit);
    EXPECT_GT(merit, 0.1);
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= n; j++) {
            double s = 0;
            for (int k = 1; k <= n; k++) s += a[i][k] * inv[k][j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
        }
    free_dmatrix(a, 0, n, 0, n);
    free_dmatrix(inv, 0, n, 0, n);
}

TEST(LuInverse, EmptyMatrixIsUnchanged) {
    double **a = matrix_from(1, {3.0});
    invv(a, 0);
    EXPECT_EQ(a[1][1], 3.0);
    free_dmatrix(a, 0, 1, 0, 1);
}

TEST(LuInverseDeathTest, RowOfZerosIsFatal) {
    double **a = matrix_from(2, {1, 2, 0, 0});
    int indx[3];
    // A row without a nonzero entry has no scale, as its largest magnitude is 0. The factorisation
    // runs in the child process, so the parent's matrix is still freed below.
    EXPECT_EXIT(stop_on_exceptions([&] { ludcmp(a, 2, indx); }), testing::ExitedWithCode(1),
                "^Numerical Recipes run-time error\\.\\.\\.\nSigmatrix in ludcmp\n\\.\\.\\.now exiting to system\\.\\.\\.\n$");
    free_dmatrix(a, 0, 2, 0, 2);
}

namespace {

// Crout's factorisation and the two substitutions written out literally,
// inner products in increasing k, one unit column at a time: the reference
// against which the library's inverse must agree bit for bit.
void literal_inverse(std::vector<std::vector<double>> &a, int n) {
    // Every row needs a nonzero entry, since its scale is 1 over its largest magnitude. Index 0 is
    // unused throughout.
    std::vector<double> vv(n + 1);
    std::vector<int> indx(n + 1);
    for (int i = 1; i <= n; i++) {
        double big = 0;
        for (int j = 1; j <= n; j++) big = std::max(big, std::fabs(a[i][j]));
        vv[i] = 1.0 / big;
    }
    for (int j = 1; j <= n; j++) {
        for (int i = 1; i < j; i++) {
            double sum = a[i][j];
            for (int k = 1; k < i; k++) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
        }
        double big = 0;
        int imax = j;
        for (int i = j; i <= n; i++) {
            double sum = a[i][j];
            for (int k = 1; k < j; k++) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
            // With >= a later row replaces an earlier one of equal merit, matching the library's
            // choice of pivot.
            if (vv[i] * std::fabs(sum) >= big) {
                big = vv[i] * std::fabs(sum);
                imax = i;
            }
        }
        if (imax != j) {
            // The whole row moves, including the multipliers already stored left of column j, so
            // both factors stay consistent with the permutation in indx.
            std::swap(a[imax], a[j]);
            // A one-way copy is enough, because later columns look only at the scales of rows
            // below j.
            vv[imax] = vv[j];
        }
        indx[j] = imax;
        if (a[j][j] == 0.0) a[j][j] = 1e-40;
        if (j != n) {
            // Multiplying by the reciprocal can round differently from dividing each entry, and
            // the comparison is bit for bit.
            double dum = 1.0 / a[j][j];
            for (int i = j + 1; i <= n; i++) a[i][j] *= dum;
        }
    }
    std::vector<std::vector<double>> inv(n + 1, std::vector<double>(n + 1));
    for (int c = 1; c <= n; c++) {
        std::vector<double> b(n + 1, 0.0);
        b[c] = 1.0;
        // Stays 0 until the first nonzero value of the right-hand side; the sums then start at
        // that row and skip the leading zeros.
        int ii = 0;
        for (int i = 1; i <= n; i++) {
            // The row exchanges are applied to b during forward substitution, in the order in
            // which the factorisation made them.
            double sum = b[indx[i]];
            b[indx[i]] = b[i];
            if (ii)
                for (int j = ii; j < i; j++) sum -= a[i][j] * b[j];
            else if (sum != 0.0)
                ii = i;
            b[i] = sum;
        }
        for (int i = n; i >= 1; i--) {
            double sum = b[i];
            for (int j = i + 1; j <= n; j++) sum -= a[i][j] * b[j];
            b[i] = sum / a[i][i];
        }
        for (int i = 1; i <= n; i++) inv[i][c] = b[i];
    }
    // The factors are read for every unit column, so the inverse is built apart and replaces them
    // only at the end.
    a = inv;
}

}  // namespace

TEST(LuInverse, AgreesBitForBitWithTheLiteralCroutOrder) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 13, 40}) {
        for (int trial = 0; trial < 4; trial++) {
            // Trial 0: a covariance-like matrix; 1: general; 2: entries with
            // many ties; 3: two equal rows (singular).
            std::vector<std::vector<double>> ref(n + 1, std::vector<double>(n + 1));
            for (int i = 1; i <= n; i++)
                for (int j = 1; j <= n; j++) {
                    double x = unit(rng);
                    if (trial == 2) x = std::round(4 * x);
                    ref[i][j] = x;
                }
            if (trial == 0)
                for (int i = 1; i <= n; i++) {
                    for (int j = 1; j < i; j++) ref[i][j] = ref[j][i];
                    // The other entries of a row are at most 1 in magnitude and number n - 1, so a
                    // diagonal of at least n dominates its row.
                    ref[i][i] = n + std::fabs(ref[i][i]);
                }
            // The ones also keep rounding from leaving a row of zeros, which has no scale.
            if (trial == 2)
                for (int i = 1; i <= n; i++) ref[i][1] = 1.0;  // every row a candidate
            if (trial == 3 && n > 1) ref[n] = ref[1];
            double **a = dmatrix(0, n, 0, n);
            for (int i = 1; i <= n; i++)
                for (int j = 1; j <= n; j++) a[i][j] = ref[i][j];
            invv(a, n);
            literal_inverse(ref, n);
            // Comparing bytes also tells 0.0 from -0.0, which == would treat as equal.
            for (int i = 1; i <= n; i++)
                for (int j = 1; j <= n; j++)
                    ASSERT_EQ(std::memcmp(&a[i][j], &ref[i][j], sizeof(double)), 0)
                        << "n " << n << " trial " << trial << " (" << i << "," << j << ") " << a[i][j] << " vs "
                        << ref[i][j];
            free_dmatrix(a, 0, n, 0, n);
        }
    }
}
