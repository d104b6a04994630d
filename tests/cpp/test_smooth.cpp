// The smoothing routines on empty and degenerate counts, with arrays sized
// exactly (or absent) so that AddressSanitizer reports any read or write
// outside them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "sparseindex.h"

namespace {

// Exercises the smoothing routines through their pointer-argument interface, where counts, flags
// and bandwidths are passed by address. Each test passes null for arrays that a degenerate call
// must leave alone, then checks what the outputs hold. Outputs start from a value that cannot be
// the right answer: 7.0 where NaN or a fixed number is expected, and this NaN where finite weights
// are expected, so an element left unwritten fails its check.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// True for an empty vector too, so callers pass vectors with at least one element.
bool all_nan(const std::vector<double> &v)
{
    for (double x : v)
        if (!std::isnan(x)) return false;
    return true;
}

TEST(Smooth, UniloclinExpWithoutObservationsWritesNaNAndReadsNothing)
{
    const int m = 3;
    const std::vector<double> x0 = {-1.0, 0.0, 2.0};
    for (int n : {0, -5}) {
        std::vector<double> yhat(m, 7.0), slope(m, 7.0);
        // The bandwidth pointer is null as well, so the count has to be tested before h is
        // dereferenced.
        uniloclin_exp(&n, nullptr, nullptr, nullptr, nullptr, &m, x0.data(),
                      yhat.data(), slope.data());
        EXPECT_TRUE(all_nan(yhat)) << n;
        EXPECT_TRUE(all_nan(slope)) << n;
    }
    // And with no evaluation points nothing at all is touched.
    for (int n : {0, 4}) {
        const std::vector<double> y = {0, 1, 4, 9}, x = {0, 1, 2, 3}, w(4, 1.0);
        const double h = 1.0;
        for (int none : {0, -1})
            uniloclin_exp(&n, y.data(), x.data(), &h, w.data(), &none, nullptr,
                          nullptr, nullptr);
    }
}

TEST(Smooth, UniloclinStaysInsideItsArrays)
{
    const int n = 4, m = 3, none = 0, empty = 0;
    // x is deliberately unsorted, and the evaluation points -1.0 and 10.0 lie outside its range of
    // 0 to 3.
    const std::vector<double> y = {0, 1, 4, 9}, x = {3, 1, 0, 2}, w(n, 1.0);
    const std::vector<double> x0 = {-1.0, 1.5, 10.0};
    const double h = 0.8;
    std::vector<double> a(m), b(m);
    uniloclin(&n, y.data(), x.data(), &h, w.data(), &m, x0.data(), a.data(), b.data());
    for (int i = 0; i < m; ++i) EXPECT_TRUE(std::isfinite(a[i]) && std::isfinite(b[i]));
    // m = 0: scratch taken and released, nothing written.
    uniloclin(&n, y.data(), x.data(), &h, w.data(), &none, nullptr, nullptr, nullptr);
    // n = 0: NaN at every point, no observation read.
    uniloclin(&empty, nullptr, nullptr, &h, nullptr, &m, x0.data(), a.data(), b.data());
    // a and b held finite values after the first call, so NaN here can only come from the n = 0
    // call.
    EXPECT_TRUE(all_nan(a));
    EXPECT_TRUE(all_nan(b));

    std::vector<double> yhat(m), slope(m);
    uniloclin_exp(&n, y.data(), x.data(), &h, w.data(), &m, x0.data(), yhat.data(), slope.data());
    for (int i = 0; i < m; ++i) EXPECT_TRUE(std::isfinite(yhat[i]) && std::isfinite(slope[i]));
}

TEST(Smooth, UniweightWritesEveryElementOnce)
{
    // Large enough for several tiles of pairs, one of them partial.
    const int n = 601, on = 1, off = 0;
    std::mt19937 gen(5);
    std::normal_distribution<double> z;
    std::vector<double> u(n);
    // Rounds to multiples of 0.02, so that many of the 601 values coincide.
    for (auto &v : u) v = std::round(z(gen) * 50.0) / 50.0;   // many ties
    u[400] = u[3];
    // h is squared, so its negative sign must not change the weights: kappa is -0.5 / 1.69, about
    // -0.296.
    const double h = -1.3, kappa = -0.5 / (h * h);
    std::vector<double> W(static_cast<size_t>(n) * n, kNaN);
    uniweight(&n, u.data(), &h, &off, W.data());
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const double v = W[i + static_cast<size_t>(n) * j];
            const double d = u[i] - u[j];
            // Exact comparison: the expected value must keep the evaluation order d * d * kappa,
            // as regrouping could change the last bit. With the flag off the diagonal is 0. ASSERT
            // stops at the first mismatch instead of reporting up to 361201 of them.
            ASSERT_EQ(v, i == j ? 0.0 : std::exp(d * d * kappa)) << i << "," << j;
        }
    // Equal values give d = 0 and weight exp(0) = 1; only i == j is zeroed, not every zero
    // distance.
    EXPECT_EQ(W[3 + static_cast<size_t>(n) * 400], 1.0);   // tied index values

    std::vector<double> one(1, kNaN);
    uniweight(&on, u.data(), &h, &on, one.data());
    EXPECT_EQ(one[0], 1.0);
    for (int empty : {0, -2}) uniweight(&empty, nullptr, &h, &on, nullptr);
}

TEST(Smooth, EmptyCountsReadNoData)
{
    const double h = 1.0, lam = 0.5, neg = -1.0;
    const int zero = 0, two = 2, p = 2, inc = 1;
    const std::vector<double> X0 = {0.0, 1.0, 0.5, -0.5};   // 2 x 2

    std::vector<double> yhat(2, 7.0);
    kernelreg(&zero, &p, nullptr, nullptr, &h, nullptr, &two, X0.data(), yhat.data());
    EXPECT_TRUE(all_nan(yhat));
    const std::vector<double> y = {1.0, 3.0}, w = {1.0, 3.0};
    // With no covariates, each estimate is the weighted mean of y: (1*1 + 3*3) / (1 + 3) = 2.5.
    kernelreg(&two, &zero, y.data(), nullptr, &h, w.data(), &two, nullptr, yhat.data());
    EXPECT_EQ(yhat[0], 2.5);
    EXPECT_EQ(yhat[1], 2.5);
    kernelreg(&two, &p, y.data(), X0.data(), &h, w.data(), &zero, nullptr, nullptr);

    calwvec(&zero, &p, nullptr, &h, nullptr, &inc, nullptr);
    std::vector<double> wv(2, 7.0);
    // Zero columns leave no distance to measure, so both rows get weight 1.
    calwvec(&two, &zero, nullptr, &h, nullptr, &inc, wv.data());
    EXPECT_EQ(wv, std::vector<double>(2, 1.0));

    double a = 7.0, b = 7.0;
    uniwlse(&zero, nullptr, nullptr, nullptr, &a, &b);
    EXPECT_TRUE(std::isnan(a) && std::isnan(b));
    unilasso(&zero, nullptr, nullptr, nullptr, &lam, &a, &b);
    EXPECT_TRUE(std::isnan(a));
    // Unlike uniwlse, the second output is 0 rather than NaN when there are no observations.
    EXPECT_EQ(b, 0.0);
    // A negative level returns zeros before any sum is taken.
    unilasso(&two, nullptr, nullptr, nullptr, &neg, &a, &b);
    // a was NaN from the previous call, so this zero proves a write.
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 0.0);
}

} // namespace
