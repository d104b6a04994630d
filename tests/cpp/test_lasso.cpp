// The lasso engine as C and C++ callers see it, where R's .C cannot look:
// arrays of exactly their stated size (so that AddressSanitizer catches any
// access outside them, p < 1 and empty active sets included), scratch passed
// with poisoned contents, the scratch lasso_lambda takes from R's allocator,
// and walks that must end within the test's time limit.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "sparseindex.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kEps = 0x1p-52;

// ---- A record of R_chk_calloc / R_chk_free calls --------------------------
//
// The library takes its scratch through R's allocator.  The definitions
// below interpose on it (the executable's symbols come first in the dynamic
// scope), record the requests while a recorder is active, and forward to R.
// They are weak: should another test file interpose too, one definition
// wins, and a test that finds nothing recorded skips instead of failing.

struct Allocation {
    std::size_t count, size;
    void *ptr;
};

struct Recorder {
    bool active = false;
    std::vector<Allocation> taken;
    std::vector<void *> released;
};

Recorder recorder;

} // namespace

extern "C" {

__attribute__((weak)) void *R_chk_calloc(std::size_t count, std::size_t size)
{
    using Fn = void *(*)(std::size_t, std::size_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "R_chk_calloc"));
    void *ptr = real(count, size);
    if (recorder.active) recorder.taken.push_back({count, size, ptr});
    return ptr;
}

__attribute__((weak)) void R_chk_free(void *ptr)
{
    using Fn = void (*)(void *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "R_chk_free"));
    if (recorder.active) recorder.released.push_back(ptr);
    real(ptr);
}

} // extern "C"

namespace {

// ---- Problems and path walking --------------------------------------------

struct Problem {
    int p;
    std::vector<double> G, c;
};

// G = X'X/n for a random n x p design with columns of different scales.
Problem random_problem(int p, std::mt19937_64 &rng)
{
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> scale(0.3, 3.0);
    const int n = 2 * p + 5;
    std::vector<double> X(static_cast<std::size_t>(n) * p);
    for (int j = 0; j < p; ++j) {
        const double s = scale(rng);
        for (int i = 0; i < n; ++i) X[i + static_cast<std::size_t>(n) * j] = s * normal(rng);
    }
    Problem pr{p, std::vector<double>(static_cast<std::size_t>(p) * p), std::vector<double>(p)};
    for (int j = 0; j < p; ++j)
        for (int k = 0; k <= j; ++k) {
            double g = 0.0;
            for (int i = 0; i < n; ++i)
                g += X[i + static_cast<std::size_t>(n) * j] * X[i + static_cast<std::size_t>(n) * k];
            pr.G[j + static_cast<std::size_t>(p) * k] = pr.G[k + static_cast<std::size_t>(p) * j] = g / n;
        }
    for (double &x : pr.c) x = 2.0 * normal(rng);
    return pr;
}

// The whole path state, every array of exactly p (or p*p) elements; the
// scratch and the factor start poisoned, so that any entry read before it is
// written shows up as NaN in the results.
struct Walk {
    int p;
    const std::vector<double> &G;
    std::vector<double> c, L, beta, dir, sgn, gdir;
    std::vector<int> act;
    double lam = kNaN, step = kNaN;
    int nact = -1, event = -99;

    Walk(const Problem &pr)
        : p(pr.p), G(pr.G), c(pr.c), L(pr.G.size(), kNaN), beta(pr.p, kNaN),
          dir(pr.p, kNaN), sgn(pr.p, kNaN), gdir(pr.p, kNaN), act(pr.p, -1)
    {
        lasso_1st_step(&p, G.data(), c.data(), &lam, act.data(), &nact, &event, L.data(), beta.data());
    }

    void next()
    {
        lasso_step(&p, G.data(), c.data(), &kEps, &lam, act.data(), &nact, &event, L.data(),
                   beta.data(), &step, dir.data(), sgn.data(), gdir.data());
    }
};

std::vector<double> lasso_at(const Problem &pr, double lambda, std::vector<double> *c_out = nullptr)
{
    std::vector<double> c = pr.c, beta(pr.p, kNaN);
    lasso_lambda(&pr.p, pr.G.data(), c.data(), &lambda, &kEps, beta.data());
    if (c_out != nullptr) *c_out = c;
    return beta;
}

// Largest violation of the lasso optimality conditions, relative to the
// size of the terms of the gradient.
double kkt_violation(const Problem &pr, const std::vector<double> &beta, double lambda)
{
    const int p = pr.p;
    double worst = 0.0, size = 1.0;
    for (int j = 0; j < p; ++j) {
        double g = pr.c[j], mag = std::fabs(pr.c[j]);
        for (int k = 0; k < p; ++k) {
            g -= pr.G[j + static_cast<std::size_t>(p) * k] * beta[k];
            mag += std::fabs(pr.G[j + static_cast<std::size_t>(p) * k] * beta[k]);
        }
        const double dev = beta[j] != 0.0 ? std::fabs(g - lambda * (beta[j] > 0 ? 1.0 : -1.0))
                                          : std::fmax(std::fabs(g) - lambda, 0.0);
        worst = std::fmax(worst, dev);
        size = std::fmax(size, mag);
    }
    return worst / size;
}

// A path that cycles through four events, -3, 3, -1, 1, at the level 1 of
// its start, with steps of 0: G is not symmetric, and the part of it that
// the factor reads is indefinite, so variables 1 and 3 keep entering and
// leaving at once.
Problem stalling_problem()
{
    return {4,
            {1.5, 0.2, -0.5, -1.5, -0.4, 0.6, 0.8, 0.3,
             -0.8, -0.6, 2.7, -1.3, -0.3, 1.6, -0.4, 0.4},
            {-1.0, -1.0, 1.0, 1.0}};
}

bool all_nan(const std::vector<double> &x)
{
    for (double v : x)
        if (!std::isnan(v)) return false;
    return true;
}

// ---- Tests ----------------------------------------------------------------

TEST(LassoPath, WalksToTheEndWithinTheLayoutAndSatisfiesTheConditions)
{
    std::mt19937_64 rng(21);
    for (int p : {1, 2, 3, 5, 9, 17, 40}) {
        const Problem pr = random_problem(p, rng);
        Walk w(pr);
        int steps = 0;
        while (w.event != 0) {
            w.next();
            ASSERT_LT(++steps, 50 * p) << "p = " << p;
            ASSERT_GE(w.nact, 0);
            ASSERT_LE(w.nact, p);
            std::vector<int> seen(p, 0);
            for (int v : w.act) ++seen[v];
            for (int k = 0; k < p; ++k) ASSERT_EQ(seen[k], 1);
            for (int i = w.nact; i < p; ++i) ASSERT_EQ(w.beta[w.act[i]], 0.0);
            EXPECT_LT(kkt_violation(pr, w.beta, w.lam), 1e-12) << "p = " << p << " step " << steps;
        }
        EXPECT_EQ(w.lam, 0.0);
        // Past the end of the path nothing moves.
        const std::vector<double> beta = w.beta, c = w.c;
        for (int k = 0; k < 3; ++k) {
            w.next();
            EXPECT_EQ(w.event, 0);
            EXPECT_EQ(w.step, 0.0);
        }
        EXPECT_EQ(w.beta, beta);
        EXPECT_EQ(w.c, c);
        // The same solution from lasso_lambda, whose scratch starts zeroed.
        std::vector<double> c_out;
        EXPECT_EQ(lasso_at(pr, 0.0, &c_out), beta);
        EXPECT_EQ(c_out, c);
    }
}

TEST(LassoPath, NothingIsTouchedWithoutVariables)
{
    // Null arrays: any access would crash.
    for (int p : {0, -1}) {
        double lam = 7.0, step = -1.0;
        int nact = 5, event = 9, pos = 0;
        lasso_1st_step(&p, nullptr, nullptr, &lam, nullptr, &nact, &event, nullptr, nullptr);
        EXPECT_EQ(lam, 0.0);
        EXPECT_EQ(nact, 0);
        EXPECT_EQ(event, 0);

        lam = 2.0;
        lasso_step(&p, nullptr, nullptr, &kEps, &lam, nullptr, &nact, &event, nullptr, nullptr,
                   &step, nullptr, nullptr, nullptr);
        EXPECT_EQ(lam, 0.0);
        EXPECT_EQ(step, 2.0);
        EXPECT_EQ(event, 0);
        EXPECT_EQ(nact, 0);

        lasso_add(&p, nullptr, &pos, nullptr, &nact, nullptr);
        EXPECT_EQ(nact, 0);
        lasso_remove(&p, nullptr, &pos, nullptr, &nact, nullptr);
        EXPECT_EQ(nact, 0);

        const double lambda = 0.5;
        lasso_lambda(&p, nullptr, nullptr, &lambda, &kEps, nullptr);

        const int n = 3;
        const double y[] = {1, 2, 4}, w[] = {1, 1, 2};
        double ybar = 0.0;
        wlasso0(&n, &p, y, nullptr, w, &lambda, &ybar, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(ybar, 11.0 / 4.0);
    }
}

TEST(LassoPath, AnEmptyActiveSetRestartsFromTheLargestCorrelation)
{
    // nact = 0 does not arise on a path of a positive definite G, but the
    // exported routines accept it: no correlation moves, and the variable
    // with the largest |c| below the level enters where the level meets it.
    const Problem pr{3, {4, 1, 0, 1, 9, 2, 0, 2, 16}, {1, -3, 2}};
    Walk w(pr);
    w.c = pr.c;
    w.act = {2, 0, 1};
    w.nact = 0;
    w.lam = 4.0;
    std::fill(w.beta.begin(), w.beta.end(), 0.0);
    w.next();
    EXPECT_EQ(w.event, 2);
    EXPECT_EQ(w.step, 1.0);
    EXPECT_EQ(w.lam, 3.0);
    EXPECT_EQ(w.nact, 1);
    EXPECT_EQ(w.act, (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(w.gdir, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(w.c, pr.c);
    EXPECT_EQ(w.L[0], 3.0);

    // The move on its own: the level is the one passed in, lowered by step.
    const int p = 3, nact = 0;
    const int act[] = {0, 1, 2};
    const double step = 0.5, gdir[] = {1, -2, 0};
    double lam = 4.0, c[] = {1, 1, 1}, beta[] = {0, 0, 0};
    lasso_update_beta(&p, &nact, act, &step, nullptr, gdir, nullptr, &lam, c, beta);
    EXPECT_EQ(lam, 3.5);
    EXPECT_EQ(std::vector<double>(c, c + 3), (std::vector<double>{0.5, 2, 1}));

    // Nothing to remove and nothing to scan.
    int n0 = 0, pos = 0, act2[] = {1, 0, 2};
    double L[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    lasso_remove(&p, pr.G.data(), &pos, act2, &n0, L);
    EXPECT_EQ(n0, 0);
    EXPECT_EQ(L[0], 1.0);
    double best = 10.0;
    lasso_steplength_remove(&n0, act2, beta, nullptr, &kEps, &best, &pos);
    EXPECT_EQ(best, 10.0);
}

TEST(LassoPath, AddingWithNoInactivePositionLeftChangesNothing)
{
    const int p = 2;
    const double G[] = {1, 0, 0, 1};
    int act[] = {0, 1}, nact = 2, pos = 1;
    double L[] = {1, 0, 0, 1};
    lasso_add(&p, G, &pos, act, &nact, L);
    EXPECT_EQ(nact, 2);
    EXPECT_EQ(L[3], 1.0);
}

TEST(LassoLambda, TakesAllScratchOnceInItsOrder)
{
    std::mt19937_64 rng(22);
    const Problem pr = random_problem(12, rng);
    recorder = Recorder{};
    recorder.active = true;
    const std::vector<double> beta = lasso_at(pr, 0.0);
    recorder.active = false;
    if (recorder.taken.empty()) GTEST_SKIP() << "R's allocator is not interposed in this build";
    const std::size_t p = 12;
    // dir, sgn, gdir, beta_prev, L, act, and the record of an active-set
    // pattern that a walk stalling at one level compares against.
    ASSERT_EQ(recorder.taken.size(), 7u);
    const std::size_t counts[] = {p, p, p, p, p * p, p, p};
    const std::size_t sizes[] = {8, 8, 8, 8, 8, 4, 4};
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(recorder.taken[k].count, counts[k]) << k;
        EXPECT_EQ(recorder.taken[k].size, sizes[k]) << k;
    }
    ASSERT_EQ(recorder.released.size(), 7u);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(recorder.released[k], recorder.taken[k].ptr) << k;
    EXPECT_LT(kkt_violation(pr, beta, 0.0), 1e-12);
}

TEST(LassoLambda, ALevelBelowZeroEndsTheWalkWithNaN)
{
    const Problem pr{3, {9, 2, -3, 2, 16, -6, -3, -6, 3}, {-3, -1, 2}};
    for (double lambda : {-1e-300, -0.25, -1e300}) {
        std::vector<double> c;
        EXPECT_TRUE(all_nan(lasso_at(pr, lambda, &c))) << lambda;
        for (double x : c) EXPECT_NEAR(x, 0.4, 1e-15);
    }
    // Zero correlations: the path starts at level 0 and is over at once.
    const Problem zero{2, {1, 0, 0, 1}, {0, 0}};
    EXPECT_TRUE(all_nan(lasso_at(zero, -1.0)));
    std::vector<double> c;
    EXPECT_EQ(lasso_at(zero, 0.0, &c), (std::vector<double>{0, 0}));
    EXPECT_EQ(c, zero.c);
}

TEST(LassoLambda, AWalkThatStopsLoweringTheLevelEndsWithNaN)
{
    const Problem pr = stalling_problem();
    Walk w(pr);
    w.next();
    const double level = w.lam;
    for (int k = 0; k < 10000; ++k) {
        w.next();
        ASSERT_NE(w.event, 0);
    }
    EXPECT_EQ(w.lam, level);
    for (double lambda : {0.0, 0.25, level / 2}) EXPECT_TRUE(all_nan(lasso_at(pr, lambda))) << lambda;
    // Above the level where it stalls the walk never gets there.
    EXPECT_FALSE(all_nan(lasso_at(pr, level + 1.0)));
}

TEST(LassoLambda, ManyBreakpointsAtOneLevelAreNotAStall)
{
    // Near ties at 2^41: 22 breakpoints in a row, each with its own active
    // set and signs, share one floating-point level.  G is symmetric and
    // positive definite.
    const Problem pr{6,
                     {0x1.5280ab6a06efdp+9,  -0x1.47b981331e0bap+13, -0x1.ad2eac6c57efep+12,
                      0x1.fedc6c6e0790bp+7,  0x1.2661fecc1f429p+9,   -0x1.42698ce1d5ffbp+14,
                      -0x1.47b981331e0bap+13, 0x1.9b92b5154d6c7p+20, 0x1.c36f16eabc69ep+17,
                      0x1.1babe9d677814p+10, 0x1.0c66e66562459p+19,  0x1.3da2dd4526245p+20,
                      -0x1.ad2eac6c57efep+12, 0x1.c36f16eabc69ep+17, 0x1.a3b4d9e918fc4p+19,
                      -0x1.c7b6997630dcap+10, -0x1.04adf9b0b4f04p+18, 0x1.47e4eb31de9cp+18,
                      0x1.fedc6c6e0790bp+7,  0x1.1babe9d677814p+10,  -0x1.c7b6997630dcap+10,
                      0x1.7dffe3b8dda41p+7,  0x1.9a2ebc0d28974p+10,  -0x1.b5956c1356dc6p+11,
                      0x1.2661fecc1f429p+9,  0x1.0c66e66562459p+19,  -0x1.04adf9b0b4f04p+18,
                      0x1.9a2ebc0d28974p+10, 0x1.613f37c3c0c33p+18,  0x1.127ffdc675367p+18,
                      -0x1.42698ce1d5ffbp+14, 0x1.3da2dd4526245p+20, 0x1.47e4eb31de9cp+18,
                      -0x1.b5956c1356dc6p+11, 0x1.127ffdc675367p+18, 0x1.428166268a427p+20},
                     {0x1.ffffffffffffbp+40, 0x1.fffffffffffffp+40, 0x1.ffffffffffffep+40,
                      -0x1.ffffffffffffcp+40, 0x1.ffffffffffffcp+40, 0x1p+41}};
    Walk w(pr);
    int flat = 0, longest = 0;
    std::vector<double> last_beta;
    double last_lam = kNaN;
    while (true) {
        const double before = w.lam;
        w.next();
        if (w.event == 0) break;
        flat = w.lam >= before ? flat + 1 : 0;
        longest = std::max(longest, flat);
        last_beta = w.beta;
        last_lam = w.lam;
    }
    EXPECT_GT(longest, 2 * pr.p);
    for (double lambda : {2.1e12, 2.06e12, 1e12, 0.0}) {
        const std::vector<double> beta = lasso_at(pr, lambda);
        EXPECT_FALSE(std::isnan(beta[0])) << lambda;
        EXPECT_LT(kkt_violation(pr, beta, lambda), 1e-14) << lambda;
    }
    EXPECT_EQ(lasso_at(pr, last_lam), last_beta);
}

} // namespace
