// The exact engine's kernel exponential against the C library's exp(): the
// distance in units in the last place (the difference of the bit patterns,
// which for positive doubles counts the representable numbers between
// them, subnormal ones included) over the arguments a kernel meets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "../../src/engine/kexp.h"

namespace {

using sparseindex::engine::kernel_exp;

std::int64_t ulps(double a, double b)
{
    std::int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    return ia > ib ? ia - ib : ib - ia;
}

TEST(KernelExp, WithinOneUlpOfTheLibraryOverTheKernelsRange)
{
    // The bulk of a kernel's arguments, the tails where its values are
    // tiny, the subnormal band, arguments near 0, and beyond the clamp.
    struct Band {
        double lo, hi;
        int count;
    };
    const Band bands[] = {{-40, 0, 400000},      {-1e-6, 0, 50000},
                          {-708.5, -40, 200000}, {-746, -708, 200000},
                          {-2000, -746, 20000}};
    std::mt19937_64 gen(20261222);
    for (const Band &b : bands) {
        std::uniform_real_distribution<double> unif(b.lo, b.hi);
        std::int64_t worst = 0;
        double at = 0;
        for (int k = 0; k < b.count; ++k) {
            const double x = unif(gen);
            const std::int64_t d = ulps(kernel_exp(x), std::exp(x));
            if (d > worst) {
                worst = d;
                at = x;
            }
        }
        EXPECT_LE(worst, 1) << "band [" << b.lo << ", " << b.hi << "] at x = " << at;
    }
}

TEST(KernelExp, ExactAtTheEnds)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(kernel_exp(0.0), 1.0);
    EXPECT_EQ(kernel_exp(-0.0), 1.0);
    EXPECT_EQ(kernel_exp(-inf), 0.0);
    EXPECT_EQ(kernel_exp(-1e300), 0.0);
    EXPECT_EQ(kernel_exp(-746.0), 0.0);
    // exp(-k ln 2) is 2^-k to within the rounding of k ln 2.
    for (int k = 1; k <= 1074; k += 37)
        EXPECT_LE(ulps(kernel_exp(-k * std::log(2.0)), std::exp(-k * std::log(2.0))), 1)
            << "k = " << k;
    // The smallest subnormal and the last argument that rounds to it.
    EXPECT_EQ(kernel_exp(-745.13), std::exp(-745.13));
    EXPECT_GT(kernel_exp(-745.13), 0.0);
}

} // namespace
