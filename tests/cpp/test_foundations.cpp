// The C interface of the foundations as C and C++ callers see it: constants
// read back by name, the doubles the reductions return, in-place results.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sparseindex.h"

namespace {

// Also fills output arrays before a call: NaN equals nothing, not even itself, so an entry the
// routine leaves unwritten fails its equality check.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Looks the constants up by name in a built library and checks their values.
void expect_constants_by_name(const char *path)
{
    // RTLD_NOW resolves undefined functions here, so a library with a missing one fails at load
    // and not at a later call.
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Every expected value is held as a double; is_int selects the pointer type for the read,
    // since reading an int object through a double pointer would run past its end.
    const struct { const char *name; bool is_int; double value; } table[] = {
        {"ZERO", true, 0}, {"ONE", true, 1},
        {"dZERO", false, 0.0}, {"dONE", false, 1.0}, {"dnONE", false, -1.0},
    };
    for (const auto &c : table) {
        void *sym = dlsym(lib, c.name);
        // Must be fatal, because the pointer is dereferenced just below.
        ASSERT_NE(sym, nullptr) << c.name;
        if (c.is_int)
            EXPECT_EQ(*static_cast<const int *>(sym), static_cast<int>(c.value)) << c.name;
        else
            EXPECT_EQ(*static_cast<const double *>(sym), c.value) << c.name;
    }
    dlclose(lib);
}

TEST(Constants, HaveTheirValues)
{
    EXPECT_EQ(ZERO, 0);
    EXPECT_EQ(ONE, 1);
    EXPECT_EQ(dZERO, 0.0);
    // -0.0 == 0.0 is true, so the equality above cannot tell the two zeros apart; only the sign
    // bit can.
    EXPECT_FALSE(std::signbit(dZERO));
    EXPECT_EQ(dONE, 1.0);
    EXPECT_EQ(dnONE, -1.0);
}

TEST(Constants, ReadBackByNameFromTheLibrary)
{
    expect_constants_by_name(SPARSEINDEX_LIBRARY_FILE);
}

TEST(Constants, ReadBackByNameFromThePackageBuild)
{
    const char *path = std::getenv("SPARSEINDEX_R_LIBRARY");
    // An unset or empty variable skips the test. GTEST_SKIP returns from the body, so dlopen is
    // never given a null path, which would open the test program itself.
    if (path == nullptr || *path == '\0') GTEST_SKIP() << "SPARSEINDEX_R_LIBRARY not set";
    expect_constants_by_name(path);
}

// Reference sums taken from the last term to the first in long double: a
// different order and precision, equal to rounding for well-scaled data.
TEST(Reductions, MatchSumsTakenInAnotherOrder)
{
    std::mt19937 gen(11);
    std::normal_distribution<double> z;
    const int n = 257;
    std::vector<double> x(n), v(n), w(n);
    for (int i = 0; i < n; ++i) { x[i] = z(gen); v[i] = z(gen); w[i] = std::fabs(z(gen)); }
    const double xbar = 0.3, vbar = -1.25;
    long double s = 0, s2 = 0, s3 = 0, s3c = 0, sa = 0;
    for (int i = n - 1; i >= 0; --i) {
        s += x[i];
        s2 += (long double)x[i] * w[i];
        s3 += (long double)x[i] * v[i] * w[i];
        // The casts come before the subtractions, so the centring is done in long double too;
        // casting only the product would keep the rounding of the double differences.
        s3c += ((long double)x[i] - xbar) * ((long double)v[i] - vbar) * w[i];
        sa += std::fabs(x[i]);
    }
    const double tol = 1e-12;
    EXPECT_NEAR(sum(&n, x.data()), (double)s, tol);
    EXPECT_NEAR(sum2(&n, x.data(), w.data()), (double)s2, tol);
    EXPECT_NEAR(sum3(&n, x.data(), v.data(), w.data()), (double)s3, tol);
    EXPECT_NEAR(sum3Ctr(&n, x.data(), &xbar, v.data(), &vbar, w.data()), (double)s3c, tol);
    EXPECT_NEAR(sumabs(&n, x.data()), (double)sa, tol);

    // Sum of squares along row 2 of an n x 3 matrix stored column-major.
    const int rows = 5, cols = 3, inc = rows;
    std::vector<double> M(rows * cols);
    for (auto &m : M) m = z(gen);
    long double row2 = 0;
    for (int j = cols - 1; j >= 0; --j) row2 += (long double)M[2 + rows * j] * M[2 + rows * j];
    // Starting at M[2] with increment 5, the call has to read M[2], M[7] and M[12].
    EXPECT_NEAR(sumsqx(&cols, &M[2], &inc), (double)row2, 1e-14);
}

TEST(Reductions, FollowTheirTermOrderExactly)
{
    // 1e16 + 1 - 1e16 in ascending order loses the 1: no reordering or
    // compensation takes place.
    const double x[] = {1e16, 1.0, -1e16};
    const int n = 3;
    // Doubles near 1e16 are 2 apart, so 1e16 + 1 is a tie that rounds to even, back to 1e16, and
    // subtracting 1e16 leaves 0.
    EXPECT_EQ(sum(&n, x), 0.0);
    const double xr[] = {1e16, -1e16, 1.0};
    EXPECT_EQ(sum(&n, xr), 1.0);
    // sum2 with unit weights equals sum; weights are used as they stand.
    const double ones[] = {1, 1, 1}, neg[] = {-1, -1, -1};
    EXPECT_EQ(sum2(&n, xr, ones), sum(&n, xr));
    // Normalising by the weight total of -3 would give 1/3 here instead of -1.
    EXPECT_EQ(sum2(&n, xr, neg), -1.0);
}

TEST(Reductions, EmptyCountsGiveZeroAndReadNothing)
{
    // Null pointers turn any read of the data, the centres or the increment into a crash, so the
    // count has to be tested before anything else is dereferenced.
    const double *nothing = nullptr;
    const int *no_inc = nullptr;
    for (int n : {0, -4}) {
        EXPECT_EQ(sum(&n, nothing), 0.0);
        EXPECT_EQ(sum2(&n, nothing, nothing), 0.0);
        EXPECT_EQ(sum3(&n, nothing, nothing, nothing), 0.0);
        EXPECT_EQ(sum3Ctr(&n, nothing, nothing, nothing, nothing, nothing), 0.0);
        EXPECT_EQ(sumabs(&n, nothing), 0.0);
        EXPECT_EQ(sumsqx(&n, nothing, no_inc), 0.0);
    }
}

TEST(Reductions, EdgeCases)
{
    const int n = 4, zero_inc = 0;
    const double x[] = {3.0, 100.0, 100.0, 100.0};
    // With increment 0 the first element is taken four times, 4 * 9 = 36; stepping through the
    // array would give 30009.
    EXPECT_EQ(sumsqx(&n, x, &zero_inc), 36.0);

    const double w0[] = {0, 0, 0, 0}, xb = 1.5, vb = -2.0;
    EXPECT_EQ(sum3Ctr(&n, x, &xb, x, &vb, w0), 0.0);

    const double nan_x[] = {1.0, kNaN, 2.0, 3.0}, ones[] = {1, 1, 1, 1};
    EXPECT_TRUE(std::isnan(sum(&n, nan_x)));
    const double infs[] = {INFINITY, -INFINITY, 0, 0};
    // Infinity plus minus infinity is NaN, and the sum must pass that on.
    EXPECT_TRUE(std::isnan(sum2(&n, infs, ones)));
}

TEST(Reductions, CrossProductsAreTheCentredSumOfEachPair)
{
    // Every entry of c and G is the sum sum3Ctr returns for its columns, bit
    // for bit, whatever the block of columns it falls in (blocks overlap when
    // 4 does not divide p), with huge and tiny values whose sums depend on
    // the order of the terms.
    std::mt19937_64 gen(42);
    std::normal_distribution<double> z;
    for (int n : {1, 2, 9, 100}) {
        // Covers p below 4, multiples of 4, and sizes that leave a remainder of 1 or 3.
        for (int p : {1, 3, 4, 5, 7, 8, 13}) {
            std::vector<double> X(static_cast<std::size_t>(n) * p), xbar(p), w(n);
            // The cast truncates towards zero: a draw of 1.6 gives 10^6 and -1.6 gives 10^-6. With
            // magnitudes this far apart, a changed order of summation would show in the last bits.
            for (auto &v : X) v = z(gen) * std::pow(10.0, static_cast<int>(z(gen) * 4));
            for (auto &v : xbar) v = z(gen);
            for (auto &v : w) v = z(gen);
            std::vector<double> y(n), c(p, kNaN);
            for (auto &v : y) v = z(gen) * 1e3;
            const double ybar = z(gen);
            sumwMatVecCtr(&n, &p, X.data(), xbar.data(), y.data(), &ybar, w.data(), c.data());
            for (int j = 0; j < p; ++j)
                ASSERT_EQ(c[j], sum3Ctr(&n, X.data() + static_cast<std::size_t>(n) * j,
                                        &xbar[j], y.data(), &ybar, w.data()))
                    << "n = " << n << ", p = " << p << ", c[" << j << "]";
            std::vector<double> G(static_cast<std::size_t>(p) * p, kNaN);
            sumwMatMatCtr(&n, &p, X.data(), xbar.data(), w.data(), G.data());
            // All ordered pairs are visited, so both triangles are checked; a G filled on one side
            // only would still hold NaN on the other.
            for (int i = 0; i < p; ++i) {
                for (int j = 0; j < p; ++j) {
                    const double s = sum3Ctr(&n, X.data() + static_cast<std::size_t>(n) * i,
                                             &xbar[i], X.data() + static_cast<std::size_t>(n) * j,
                                             &xbar[j], w.data());
                    ASSERT_EQ(G[i + static_cast<std::size_t>(p) * j], s)
                        << "n = " << n << ", p = " << p << ", entry " << i << ", " << j;
                }
            }
        }
    }
}

TEST(Utilities, LinepredEvaluatesTheLine)
{
    const double t0 = 2.0, level = -1.0, slope = 3.0;
    EXPECT_EQ(linepred(&t0, &level, &slope, &t0), level);
    const double t = 5.5;
    // -1 + 3 * (5.5 - 2) = 9.5, with every intermediate exact in binary, so exact comparison is
    // fair.
    EXPECT_EQ(linepred(&t0, &level, &slope, &t), 9.5);
    const double big = 1e300, tbig = 1e10;
    // 1e300 * 1e10 exceeds the largest double, about 1.8e308, and the overflow must come through
    // as infinity.
    EXPECT_TRUE(std::isinf(linepred(&t0, &level, &big, &tbig)));
}

TEST(Utilities, InterpolationMayOverwriteEitherInput)
{
    const int n = 3;
    const double t1 = -1.0, t2 = 3.0, t = 0.0;
    const std::vector<double> y1 = {4.0, -8.0, 0.5}, y2 = {0.0, 8.0, 2.5};
    std::vector<double> expected(n), out(n);
    // The weight of y1 is (t - t2)/(t1 - t2) = (0 - 3)/(-1 - 3) = 0.75, which gives 3, -4 and 1.
    for (int i = 0; i < n; ++i) expected[i] = 0.75 * y1[i] + 0.25 * y2[i];
    interpolation(&n, &t1, y1.data(), &t2, y2.data(), &t, out.data());
    for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(out[i], expected[i]);

    std::vector<double> a = y1;
    interpolation(&n, &t1, a.data(), &t2, y2.data(), &t, a.data());
    EXPECT_EQ(a, out);
    std::vector<double> b = y2;
    interpolation(&n, &t1, y1.data(), &t2, b.data(), &t, b.data());
    // The walk in walk.h depends on this case: to_level passes b both as the second input and as
    // the output.
    EXPECT_EQ(b, out);
}

TEST(Utilities, SolveWorksInPlace)
{
    // A = L L^T with L = [[2,0,0],[1,3,0],[-1,2,1]]; B = A * Z.
    const int n = 3, nrhs = 2;
    // Stored by columns, so the first three numbers are column 0 of L. Its positive diagonal makes
    // the Cholesky factor unique, which allows the entrywise comparison at the end.
    const double Lf[9] = {2, 1, -1, 0, 3, 2, 0, 0, 1};
    std::vector<double> A(9, 0.0), Z = {1, -2, 0.5, 3, 0, -1}, B(6, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) A[i + 3 * j] += Lf[i + 3 * k] * Lf[j + 3 * k];
    for (int r = 0; r < nrhs; ++r)
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k) B[i + 3 * r] += A[i + 3 * k] * Z[k + 3 * r];
    // Must follow the forming of B, which needs the full symmetric A. The value 42 then marks the
    // strict upper triangle, and a solver that read it would miss Z.
    for (int j = 1; j < n; ++j)
        for (int i = 0; i < j; ++i) A[i + 3 * j] = 42.0;  // never read
    solve(&n, &nrhs, A.data(), B.data());
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(B[k], Z[k], 1e-14);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // On return the lower triangle of A has been replaced by the factor, so callers lose
            // the original matrix there.
            if (i >= j) EXPECT_NEAR(A[i + 3 * j], Lf[i + 3 * j], 1e-15);
            else EXPECT_EQ(A[i + 3 * j], 42.0);
        }
}

TEST(Utilities, SolveOfAnEmptySystemTouchesNothing)
{
    // Only n is zero; nrhs stays 1, so the empty case must be recognised from n alone.
    const int n = 0, nrhs = 1;
    double A = 7.0, B = 8.0;
    solve(&n, &nrhs, &A, &B);
    EXPECT_EQ(A, 7.0);
    EXPECT_EQ(B, 8.0);
}

} // namespace
