// The index routines as C callers use them: the new direction written over
// the current one, and link half-steps whose second argument is not there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "sparseindex.h"

namespace {

struct Data {
    int n, p;
    std::vector<double> X, y, beta;
};

// A noisy single-index sample with a direction whose products with X are
// not exact, so that every rounding of the iteration shows.
Data make_data(int n, int p, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> z;
    Data d{n, p, std::vector<double>(static_cast<std::size_t>(n) * p),
           std::vector<double>(n), std::vector<double>(p)};
    for (double &x : d.X) x = z(gen);
    for (int k = 0; k < p; ++k) d.beta[k] = 1.0 / (k + 1.7) - 0.3;
    for (int i = 0; i < n; ++i) {
        double u = 0.0;
        for (int k = 0; k < p; ++k) u += d.X[i + static_cast<std::size_t>(n) * k] * d.beta[k];
        d.y[i] = std::sin(u) + u + 0.1 * z(gen);
    }
    return d;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Runs an update routine twice, once into a separate array and once over
// beta itself, and checks that the outputs agree bit for bit.
template <class Update>
void expect_same_in_place(const Data &d, Update update)
{
    std::vector<double> a1(d.n), b1(d.n), nb(d.p), a2(d.n), b2(d.n);
    update(d.beta.data(), a1.data(), b1.data(), nb.data());
    std::vector<double> inplace = d.beta;
    update(inplace.data(), a2.data(), b2.data(), inplace.data());
    EXPECT_TRUE(same_bits(a1, a2));
    EXPECT_TRUE(same_bits(b1, b2));
    EXPECT_TRUE(same_bits(nb, inplace));
    EXPECT_FALSE(same_bits(nb, d.beta));  // the step did move the direction
    for (double v : nb) EXPECT_TRUE(std::isfinite(v));
}

TEST(IndexUpdates, SimWritesTheNewDirectionOverTheCurrentOne)
{
    const Data d = make_data(60, 5, 3);
    const double h = 0.6;
    const int sw = 1;
    expect_same_in_place(d, [&](const double *beta, double *a, double *b, double *nb) {
        sim_update(&d.n, &d.p, d.y.data(), d.X.data(), &h, beta, &sw, a, b, nb);
    });
}

TEST(IndexUpdates, PlixWritesTheNewDirectionOverTheCurrentOne)
{
    const Data d = make_data(60, 5, 4);
    const double h = 0.6, tau = 0.01;
    const int sw = 1;
    expect_same_in_place(d, [&](const double *beta, double *a, double *b, double *nb) {
        plix_update(&d.n, &d.p, d.y.data(), d.X.data(), &h, &tau, beta, &sw, a, b, nb);
    });
}

TEST(IndexUpdates, SMaveWritesTheNewDirectionOverTheCurrentOne)
{
    const Data d = make_data(60, 5, 5);
    const double h = 0.6, lambda = 0.5;
    const int sw = 0;
    expect_same_in_place(d, [&](const double *beta, double *a, double *b, double *nb) {
        sMAVE_update(&d.n, &d.p, d.y.data(), d.X.data(), &h, &lambda, beta, &sw, a, b, nb);
    });
}

// The link half-steps never read their second argument: a null address
// serves (AddressSanitizer would report any read of it).
TEST(IndexHalfSteps, LinkStepsDoNotReadTheSecondArgument)
{
    const int n = 4;
    const double y[] = {1, 3, 2, 6}, u[] = {0, 1, 2, 4};
    std::vector<double> W(n * n, 0.25);
    const double lambda = 0.0;
    double a1[n], b1[n], a2[n], b2[n];
    sim_beta2ab(&n, nullptr, y, u, W.data(), a1, b1);
    plix_beta2ab(&n, nullptr, y, u, W.data(), &lambda, a2, b2);
    // Equal weights: every local line is the least-squares line of y on u,
    // slope 8/7, its value taken at each centre.
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(b1[i], 8.0 / 7.0, 1e-14);
        EXPECT_DOUBLE_EQ(a1[i], 3.0 + 8.0 / 7.0 * (u[i] - 1.75));
        EXPECT_EQ(a1[i], a2[i]);
        EXPECT_EQ(b1[i], b2[i]);
    }
}

}  // namespace
