// Property tests of the whole C interface: every exported routine is called
// many times with random sizes (0, 1, small, now and then about 50, and the
// empty or negative counts the routines accept) and random data that mixes
// ordinary numbers with NaN, infinities, huge, tiny and denormal values,
// zero and negative weights, and bandwidths and penalty levels of every
// kind.  Every array is allocated on the heap with exactly the size that the
// routine's counts give it (scalars too), so that AddressSanitizer reports
// any access outside it, and UBSan watches the arithmetic.
//
// Beyond "no crash, no sanitizer report, every call returns", each routine's
// cheap invariants are checked on every call: inputs come back bit for bit
// as they went in, outputs are written where they must be and left alone
// where they must not, symmetric results are symmetric bit for bit, results
// that may overwrite an input agree with those written elsewhere, and empty
// counts give their documented results.  An output element still holding
// kCanary was never written.
//
// Runs are reproducible: a fixed base seed, and every case draws from its own
// generator, seeded from the base seed, the routine's name and the case
// number; every report names all three.  A crash, a sanitizer report or a
// call that does not return within kHangSeconds prints them too.  For longer
// explorations:
//   SPARSEINDEX_PROPERTY_SEED=<n>       another base seed
//   SPARSEINDEX_PROPERTY_SCALE=<x>      x times as many cases
//   SPARSEINDEX_PROPERTY_CASE=<routine>:<case>   only that case
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define SPARSEINDEX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPARSEINDEX_SANITIZED 1
#endif
#endif
#ifdef SPARSEINDEX_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

#include "sparseindex.h"

namespace {

using u64 = std::uint64_t;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kDenorm = std::numeric_limits<double>::denorm_min();
const double kEps = 0x1p-52;

constexpr u64 kBaseSeed = 0x5eed'2024'1dec'0042ULL;
constexpr int kHangSeconds = 20;

u64 bits_of(double x)
{
    u64 b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double from_bits(u64 b)
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// A quiet NaN with a payload that nothing here produces, and an int no
// routine writes: what still holds them afterwards was not written.
const double kCanary = from_bits(0x7ffd'eadb'eefc'afe5ULL);
constexpr int kIntCanary = -0x5eed;

bool is_canary(double x) { return bits_of(x) == bits_of(kCanary); }
bool same_bits(double a, double b) { return bits_of(a) == bits_of(b); }

std::size_t extent(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }
std::size_t at(int i, int j, int ld)
{
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(ld) * static_cast<std::size_t>(j);
}

// ---- Exactly sized heap arrays --------------------------------------------

// new T[n] of exactly n elements, also for n = 0, whose address is valid but
// owns no element: AddressSanitizer reports any access outside them.
template <class T>
class Buf {
public:
    explicit Buf(std::size_t n = 0, T fill = T()) : n_(n), p_(new T[n]) { std::fill_n(p_, n_, fill); }
    Buf(const Buf &o) : n_(o.n_), p_(new T[o.n_])
    {
        if (n_ > 0) std::memcpy(p_, o.p_, n_ * sizeof(T));
    }
    Buf &operator=(const Buf &o)
    {
        if (this != &o) {
            Buf t(o);
            std::swap(n_, t.n_);
            std::swap(p_, t.p_);
        }
        return *this;
    }
    ~Buf() { delete[] p_; }

    T *data() { return p_; }
    const T *data() const { return p_; }
    std::size_t size() const { return n_; }
    T &operator[](std::size_t i) { return p_[i]; }
    const T &operator[](std::size_t i) const { return p_[i]; }

private:
    std::size_t n_;
    T *p_;
};

using Reals = Buf<double>;
using Ints = Buf<int>;

Reals scalar(double v) { return Reals(1, v); }
Ints scalar_int(int v) { return Ints(1, v); }

template <class T>
bool same_bits(const Buf<T> &a, const Buf<T> &b)
{
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool none_canary(const Reals &x, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        if (is_canary(x[i])) return false;
    return true;
}

bool all_canary(const Reals &x, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        if (!is_canary(x[i])) return false;
    return true;
}

// Every element of an output written when it has elements due, and none
// when an empty count leaves it none (see output()).
bool written(const Reals &x, std::size_t due) { return due > 0 ? none_canary(x) : all_canary(x); }

bool all_equal(const Reals &x, double v)
{
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_bits(x[i], v)) return false;
    return true;
}

bool all_nan(const Reals &x)
{
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!std::isnan(x[i])) return false;
    return true;
}

bool bit_symmetric(const Reals &A, int n)
{
    for (int j = 0; j < n; ++j)
        for (int i = j + 1; i < n; ++i)
            if (!same_bits(A[at(i, j, n)], A[at(j, i, n)])) return false;
    return true;
}

bool is_permutation(const Ints &act)
{
    const int p = static_cast<int>(act.size());
    std::vector<char> seen(act.size(), 0);
    for (int i = 0; i < p; ++i) {
        if (act[i] < 0 || act[i] >= p || seen[act[i]]) return false;
        seen[act[i]] = 1;
    }
    return true;
}

// ---- The running case, for reports ------------------------------------------

u64 g_base_seed = kBaseSeed;
std::atomic<u64> g_calls{0};
long g_findings = 0;
long g_routine_findings = 0;
// Preformatted, so that a crash handler can write it as it stands.
char g_context[256] = "before the first case";

void tick() { g_calls.fetch_add(1, std::memory_order_relaxed); }

// Only write(2): it may run in a signal handler.
void write_text(const char *text)
{
    const ssize_t ignored = ::write(2, text, std::strlen(text));
    (void)ignored;
}

void write_context(const char *why)
{
    write_text("\nproperty test: ");
    write_text(why);
    write_text(" in ");
    write_text(g_context);
    write_text("\n");
}

#ifdef SPARSEINDEX_SANITIZED
void on_sanitizer_death() { write_context("sanitizer report or crash"); }
#else
void on_fatal_signal(int sig)
{
    write_context("fatal signal");
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}
#endif

void install_crash_reports()
{
#ifdef SPARSEINDEX_SANITIZED
    __sanitizer_set_death_callback(on_sanitizer_death);
#else
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_fatal_signal);
#endif
}

// Ends the process with a report when no library call has begun for
// kHangSeconds: a call that never returns fails at once, with its case,
// instead of waiting for the time limit of the whole test.
class Watchdog {
public:
    Watchdog()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              u64 last = g_calls.load();
              auto since = std::chrono::steady_clock::now();
              while (!done_) {
                  cv_.wait_for(lock, std::chrono::milliseconds(100));
                  const u64 now_calls = g_calls.load();
                  const auto now = std::chrono::steady_clock::now();
                  if (now_calls != last) {
                      last = now_calls;
                      since = now;
                  } else if (now - since > std::chrono::seconds(kHangSeconds)) {
                      write_context("a call did not return within the time limit");
                      std::_Exit(3);
                  }
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// A property that failed: counted, and reported (the first few times per
// routine) with the case that reproduces it.
void expect(bool ok, const char *what)
{
    if (ok) return;
    ++g_findings;
    if (++g_routine_findings <= 3) ADD_FAILURE() << what << "\n  in " << g_context;
}

// ---- Random cases -----------------------------------------------------------

u64 splitmix(u64 x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

u64 name_hash(const char *s)
{
    u64 h = 0xcbf29ce484222325ULL;
    for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 0x100000001b3ULL;
    return h;
}

// Draws of sizes and values.  Everything is derived from the raw 64-bit
// output of std::mt19937_64, whose sequence the standard fixes, so a seed
// gives the same case on every platform.  Each case has a profile: clean
// data, ties (small integers), data sprinkled with special values, data of
// extreme scale, or wild data that is mostly special values.
class Gen {
public:
    explicit Gen(u64 seed) : rng_(seed)
    {
        const double r = unit();
        if (r < 0.35) {
            // clean: the defaults
        } else if (r < 0.50) {
            ties_ = true;
        } else if (r < 0.78) {
            special_rate_ = 0.02 + 0.13 * unit();
        } else if (r < 0.90) {
            const double scales[] = {1e-300, 1e-160, 1e-20, 1e20, 1e160, 1e300};
            scale_ = scales[between(0, 5)];
            special_rate_ = 0.05 * unit();
        } else {
            special_rate_ = 0.6;
        }
    }

    double unit() { return static_cast<double>(rng_() >> 11) * 0x1p-53; }
    bool chance(double p) { return unit() < p; }
    int between(int lo, int hi)
    {
        return lo + static_cast<int>(rng_() % static_cast<u64>(static_cast<long long>(hi) - lo + 1));
    }
    double normal()
    {
        const double u1 = (static_cast<double>(rng_() >> 11) + 1.0) * 0x1p-53;
        const double u2 = unit();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

    double special()
    {
        static const double table[] = {kNaN,     kInf,    -kInf,   1e300,   -1e300, DBL_MAX,
                                       -DBL_MAX, 1e-300,  -1e-300, DBL_MIN, kDenorm, -kDenorm,
                                       1e-310,   0.0,     -0.0,    1.0,     -1.0,   1e150,
                                       -1e150,   1e-150};
        return table[between(0, static_cast<int>(sizeof table / sizeof *table) - 1)];
    }

    double value()
    {
        if (special_rate_ > 0.0 && chance(special_rate_)) return special();
        if (ties_) return between(-2, 2);
        return normal() * scale_;
    }

    // Mostly positive, with zeros and negative weights.
    double weight()
    {
        if (special_rate_ > 0.0 && chance(special_rate_)) return special();
        const double r = unit();
        if (r < 0.08) return 0.0;
        if (r < 0.12) return -unit();
        if (ties_) return between(1, 2);
        return 0.1 + 2.0 * unit();
    }

    double bandwidth()
    {
        if (chance(0.25)) {
            const double table[] = {0.0,  -0.0,     kInf, -kInf,  kNaN,    1e-300, kDenorm,
                                    1e-150, 1e300, DBL_MAX, -1.0, 1e-8, -kDenorm};
            return table[between(0, 12)];
        }
        const double h = (ties_ ? 1.0 : scale_) * (0.2 + 2.0 * unit());
        return chance(0.1) ? -h : h;
    }

    // A penalty level on the scale typical of the problem, or 0, huge, NaN,
    // infinite, negative or tiny.
    double level(double typical)
    {
        const double r = unit();
        if (r < 0.10) return 0.0;
        if (r < 0.32) {
            const double table[] = {1e300, DBL_MAX,  kInf,     kNaN,  -typical * unit(),
                                    -1.0,  -1e-300, -kInf,    1e-300, kDenorm,
                                    -0.0,  -kDenorm};
            return table[between(0, 11)];
        }
        return typical * 1.2 * unit();
    }

    // The lasso engine's tolerance: 2^-52 as every internal caller passes
    // it, now and then another positive value.
    double tolerance()
    {
        if (chance(0.85)) return kEps;
        const double table[] = {1e-300, kDenorm, 1e-10, 1e-3, 0.5};
        return table[between(0, 4)];
    }

    // A number of observations: 0 and 1 often, mostly 2 to 7, now and then
    // larger, and rarely a negative count, which means "none".
    int count()
    {
        const double r = unit();
        if (r < 0.03) {
            const int table[] = {-1, -1, -7, INT_MIN};
            return table[between(0, 3)];
        }
        if (r < 0.12) return 0;
        if (r < 0.24) return 1;
        if (r < 0.93) return between(2, 7);
        if (r < 0.98) return between(8, 20);
        return between(40, 60);
    }

    // A number of predictors or an order: mostly 1 to 7.
    int small()
    {
        const double r = unit();
        if (r < 0.03) {
            const int table[] = {-1, -5, INT_MIN};
            return table[between(0, 2)];
        }
        if (r < 0.10) return 0;
        if (r < 0.30) return 1;
        if (r < 0.96) return between(2, 7);
        return between(8, 20);
    }

    int flag()
    {
        const double r = unit();
        if (r < 0.4) return 0;
        if (r < 0.8) return 1;
        const int table[] = {2, -1, INT_MAX, INT_MIN};
        return table[between(0, 3)];
    }

    Reals values(std::size_t n)
    {
        Reals x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = value();
        return x;
    }

    Reals weights(std::size_t n)
    {
        Reals w(n);
        for (std::size_t i = 0; i < n; ++i) w[i] = weight();
        return w;
    }

    Ints permutation(int p)
    {
        Ints act(extent(p));
        for (int i = 0; i < p; ++i) act[i] = i;
        for (int i = p - 1; i > 0; --i) std::swap(act[i], act[between(0, i)]);
        return act;
    }

private:
    std::mt19937_64 rng_;
    double special_rate_ = 0.0, scale_ = 1.0;
    bool ties_ = false;
};

// An output of `due` elements, all kCanary.  Where an empty count leaves it
// none it still gets up to two, as R's .C passes a vector of length 1 where
// nothing is due, so that a routine can be seen to write nothing.
Reals output(Gen &g, std::size_t due) { return Reals(due > 0 ? due : g.between(0, 2), kCanary); }

// The same for an array that is read and written.
Reals in_out(Gen &g, std::size_t due) { return g.values(due > 0 ? due : g.between(0, 2)); }

// A p x p matrix for the lasso engine or a solve: mostly a cross-product
// X'X/m (rank-deficient when m < p or columns repeat), else symmetric,
// unsymmetric, diagonal, zero or a multiple of the identity.
Reals square_matrix(Gen &g, int p)
{
    const std::size_t pp = extent(p) * extent(p);
    Reals G(pp);
    if (p <= 0) return G;
    const int kind = g.between(0, 9);
    if (kind <= 4) {
        const int m = g.between(1, 2 * p + 3);
        Reals X = g.values(extent(m) * extent(p));
        if (kind == 4 && p >= 2)
            for (int i = 0; i < m; ++i) X[at(i, 1, m)] = X[at(i, 0, m)];
        for (int j = 0; j < p; ++j)
            for (int k = 0; k <= j; ++k) {
                double s = 0.0;
                for (int i = 0; i < m; ++i) s += X[at(i, j, m)] * X[at(i, k, m)];
                G[at(j, k, p)] = G[at(k, j, p)] = s / m;
            }
    } else if (kind == 5) {
        for (int j = 0; j < p; ++j)
            for (int k = 0; k <= j; ++k) G[at(j, k, p)] = G[at(k, j, p)] = g.value();
    } else if (kind == 6) {
        for (std::size_t k = 0; k < pp; ++k) G[k] = g.value();
    } else if (kind == 7) {
        for (int j = 0; j < p; ++j) G[at(j, j, p)] = g.value();
    } else if (kind == 8) {
        // all zero
    } else {
        const double v = g.chance(0.8) ? 1.0 : g.value();
        for (int j = 0; j < p; ++j) G[at(j, j, p)] = v;
    }
    return G;
}

// ---- The driver -------------------------------------------------------------

double g_scale = 1.0;
std::string g_only_routine;
long g_only_case = -1;

void read_environment()
{
    if (const char *s = std::getenv("SPARSEINDEX_PROPERTY_SEED"))
        g_base_seed = std::strtoull(s, nullptr, 0);
    if (const char *s = std::getenv("SPARSEINDEX_PROPERTY_SCALE")) g_scale = std::atof(s);
    if (const char *s = std::getenv("SPARSEINDEX_PROPERTY_CASE")) {
        const std::string selector(s);
        const std::size_t colon = selector.rfind(':');
        if (colon != std::string::npos) {
            g_only_routine = selector.substr(0, colon);
            g_only_case = std::atol(selector.c_str() + colon + 1);
        }
    }
}

// The slowest case of the running test, a hint of walks that come near to
// not ending.
double g_slowest_ms = 0.0;
std::string g_slowest_case;

// Runs case k of a routine under a base seed.
void run_case(const char *routine, u64 base_seed, long k, void (*one_case)(Gen &))
{
    const u64 seed = splitmix(splitmix(base_seed ^ name_hash(routine)) + static_cast<u64>(k));
    std::snprintf(g_context, sizeof g_context,
                  "%s, case %ld (case seed 0x%016llx; rerun with "
                  "SPARSEINDEX_PROPERTY_SEED=0x%llx SPARSEINDEX_PROPERTY_CASE=%s:%ld)",
                  routine, k, static_cast<unsigned long long>(seed),
                  static_cast<unsigned long long>(base_seed), routine, k);
    Gen g(seed);
    const auto start = std::chrono::steady_clock::now();
    one_case(g);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms > g_slowest_ms) {
        g_slowest_ms = ms;
        g_slowest_case = std::string(routine) + ":" + std::to_string(k);
    }
}

// Runs cases 0 .. count-1 of one routine, each from its own seed; a case
// asked for by number runs whatever the count.
void run(const char *routine, long count, void (*one_case)(Gen &))
{
    if (!g_only_routine.empty() && g_only_routine != routine) return;
    g_routine_findings = 0;
    if (g_only_case >= 0) {
        run_case(routine, g_base_seed, g_only_case, one_case);
        return;
    }
    const long n = std::max(1L, static_cast<long>(std::llround(count * g_scale)));
    for (long k = 0; k < n; ++k) run_case(routine, g_base_seed, k, one_case);
}

// A case that once found a fault, run whatever the base seed.
void rerun(const char *routine, u64 base_seed, long k, void (*one_case)(Gen &))
{
    if (!g_only_routine.empty()) return;
    g_routine_findings = 0;
    run_case(routine, base_seed, k, one_case);
}

// ---- Foundations --------------------------------------------------------------

// The scalar reductions: inputs untouched, +0.0 for empty counts, and a sum
// of absolute values or squares never negative.
template <class Reduce>
void reduction_case(Gen &g, Reduce reduce, bool nonnegative = false)
{
    const int n = g.count();
    const Ints nn = scalar_int(n);
    Reals v[3] = {g.values(extent(n)), g.values(extent(n)), g.weights(extent(n))};
    const Reals centres[2] = {scalar(g.value()), scalar(g.value())};
    Reals before[3] = {v[0], v[1], v[2]};
    tick();
    const double r = reduce(nn.data(), v, centres);
    for (int k = 0; k < 3; ++k) expect(same_bits(v[k], before[k]), "an input vector changed");
    if (n <= 0) expect(same_bits(r, 0.0), "an empty sum is not +0.0");
    if (nonnegative) expect(!(r < 0.0), "a sum of non-negative terms is negative");
}

void case_sum(Gen &g)
{
    reduction_case(g, [](const int *n, Reals *v, const Reals *) { return sum(n, v[0].data()); });
}

void case_sum2(Gen &g)
{
    reduction_case(g, [](const int *n, Reals *v, const Reals *) {
        return sum2(n, v[0].data(), v[2].data());
    });
}

void case_sum3(Gen &g)
{
    reduction_case(g, [](const int *n, Reals *v, const Reals *) {
        return sum3(n, v[0].data(), v[1].data(), v[2].data());
    });
}

void case_sum3Ctr(Gen &g)
{
    reduction_case(g, [](const int *n, Reals *v, const Reals *c) {
        return sum3Ctr(n, v[0].data(), c[0].data(), v[1].data(), c[1].data(), v[2].data());
    });
}

void case_sumabs(Gen &g)
{
    reduction_case(
        g, [](const int *n, Reals *v, const Reals *) { return sumabs(n, v[0].data()); }, true);
}

void case_sumsqx(Gen &g)
{
    const int n = g.count();
    const int incs[] = {0, 1, 1, 2, 3, 7};
    const int inc = incs[g.between(0, 5)];
    const std::size_t len = n >= 1 ? (extent(n) - 1) * inc + 1 : 0;
    const Reals x = g.values(len);
    const Ints nn = scalar_int(n), ii = scalar_int(inc);
    tick();
    const double r = sumsqx(nn.data(), x.data(), ii.data());
    if (n <= 0) expect(same_bits(r, 0.0), "an empty sum of squares is not +0.0");
    expect(!(r < 0.0), "a sum of squares is negative");
}

struct Design {
    int n, p;
    Reals X, y, w;
};

Design design(Gen &g, int n, int p)
{
    return {n, p, g.values(extent(n) * extent(p)), g.values(extent(n)), g.weights(extent(n))};
}

void case_sumwMatVecCtr(Gen &g)
{
    const int n = g.count(), p = g.small();
    const Design d = design(g, n, p);
    const Reals xbar = g.values(extent(p)), ybar = scalar(g.value());
    const Ints nn = scalar_int(n), pp = scalar_int(p);
    Reals c = output(g, extent(p));
    const Design before = d;
    tick();
    sumwMatVecCtr(nn.data(), pp.data(), d.X.data(), xbar.data(), d.y.data(), ybar.data(),
                  d.w.data(), c.data());
    expect(same_bits(d.X, before.X) && same_bits(d.y, before.y) && same_bits(d.w, before.w),
           "an input changed");
    expect(written(c, extent(p)), "c not written exactly where due");
    if (n <= 0 && p > 0) expect(all_equal(c, 0.0), "c is not all +0.0 without observations");
}

void case_sumwMatMatCtr(Gen &g)
{
    const int n = g.count(), p = g.small();
    const Design d = design(g, n, p);
    const Reals xbar = g.values(extent(p));
    const Ints nn = scalar_int(n), pp = scalar_int(p);
    Reals G = output(g, extent(p) * extent(p));
    const Reals X0 = d.X;
    tick();
    sumwMatMatCtr(nn.data(), pp.data(), d.X.data(), xbar.data(), d.w.data(), G.data());
    expect(same_bits(d.X, X0), "X changed");
    expect(written(G, extent(p) * extent(p)), "G not written exactly where due");
    expect(bit_symmetric(G, p), "G is not symmetric bit for bit");
    if (n <= 0 && p > 0) expect(all_equal(G, 0.0), "G is not all +0.0 without observations");
}

void case_colScale(Gen &g)
{
    const int n = g.count(), p = g.small();
    Reals A = in_out(g, extent(n) * extent(p));
    const Reals A0 = A;
    const double targets[] = {1.0, 1.0, 2.5, 0.0, -1.0, kNaN, kInf, 1e300, 1e-300};
    const Reals target = scalar(g.chance(0.8) ? targets[g.between(0, 8)] : g.value());
    const Ints nn = scalar_int(n), pp = scalar_int(p);
    tick();
    colScale(nn.data(), pp.data(), A.data(), target.data());
    if (n <= 0 || p <= 0) expect(same_bits(A, A0), "an empty matrix was written");
}

// maxabs, findmin and findmax: the position lies in the vector and the value
// is the element there (its absolute value for maxabs).
enum class Search { kMaxabs, kMin, kMax };

void search_case(Gen &g, Search which)
{
    const int n = g.count();
    const Reals x = g.values(std::max<std::size_t>(extent(n), 1));
    const Reals x0 = x;
    const Ints nn = scalar_int(n);
    Reals value(1, kCanary);
    Ints index(1, kIntCanary);
    tick();
    if (which == Search::kMaxabs) maxabs(nn.data(), x.data(), value.data(), index.data());
    else if (which == Search::kMin) findmin(nn.data(), x.data(), index.data(), value.data());
    else findmax(nn.data(), x.data(), index.data(), value.data());
    expect(same_bits(x, x0), "x changed");
    const int k = index[0];
    if (k < 0 || static_cast<std::size_t>(k) >= x.size()) {
        expect(false, "the position lies outside the vector");
        return;
    }
    const double want = which == Search::kMaxabs ? std::fabs(x[k]) : x[k];
    expect(same_bits(value[0], want), "the value is not the element at the position");
}

void case_maxabs(Gen &g) { search_case(g, Search::kMaxabs); }
void case_findmin(Gen &g) { search_case(g, Search::kMin); }
void case_findmax(Gen &g) { search_case(g, Search::kMax); }

void case_fill_sym_mat(Gen &g)
{
    const int n = g.count();
    Reals A = in_out(g, extent(n) * extent(n));
    const Reals before = A;
    const Ints nn = scalar_int(n);
    tick();
    fill_sym_mat(nn.data(), A.data());
    if (n <= 0) expect(same_bits(A, before), "an empty matrix was written");
    expect(bit_symmetric(A, n), "A is not symmetric bit for bit");
    bool lower_kept = true;
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) lower_kept &= same_bits(A[at(i, j, n)], before[at(i, j, n)]);
    expect(lower_kept, "the lower triangle or the diagonal changed");
}

// Written into a third array, over y1 and over y2: the same bits.
void case_interpolation(Gen &g)
{
    const int n = g.count();
    const Reals y1 = g.values(extent(n)), y2 = g.values(extent(n));
    const Reals t1 = scalar(g.value());
    const Reals t2 = scalar(g.chance(0.1) ? t1[0] : g.value());
    const double pick[] = {t1[0], t2[0], g.value(), 0.5 * (t1[0] + t2[0])};
    const Reals t = scalar(pick[g.between(0, 3)]);
    const Ints nn = scalar_int(n);
    Reals out = output(g, extent(n));
    const Reals y1_0 = y1, y2_0 = y2;
    tick();
    interpolation(nn.data(), t1.data(), y1.data(), t2.data(), y2.data(), t.data(), out.data());
    expect(same_bits(y1, y1_0) && same_bits(y2, y2_0), "an input changed");
    expect(written(out, extent(n)), "out not written exactly where due");
    if (n <= 0) return;
    Reals over1 = y1, over2 = y2;
    tick();
    interpolation(nn.data(), t1.data(), over1.data(), t2.data(), y2.data(), t.data(), over1.data());
    tick();
    interpolation(nn.data(), t1.data(), y1.data(), t2.data(), over2.data(), t.data(), over2.data());
    expect(same_bits(over1, out), "written over y1 the result differs");
    expect(same_bits(over2, out), "written over y2 the result differs");
}

void case_linepred(Gen &g)
{
    const Reals t0 = scalar(g.value()), level = scalar(g.value()), slope = scalar(g.value());
    const Reals t = scalar(g.chance(0.2) ? t0[0] : g.value());
    tick();
    const double r = linepred(t0.data(), level.data(), slope.data(), t.data());
    (void)r;
}

// The strict upper triangle of A is never touched.
void case_solve(Gen &g)
{
    const int n = g.count();
    const int rhs[] = {-1, 0, 1, 1, 1, 2, 3};
    const int nrhs = rhs[g.between(0, 6)];
    Reals A = n > 0 ? square_matrix(g, n) : in_out(g, 0);
    if (n > 0)
        for (int j = 1; j < n; ++j)
            for (int i = 0; i < j; ++i)
                if (g.chance(0.5)) A[at(i, j, n)] = g.value();
    Reals B = in_out(g, extent(n) * extent(nrhs));
    const Reals A0 = A, B0 = B;
    const Ints nn = scalar_int(n), rr = scalar_int(nrhs);
    tick();
    solve(nn.data(), rr.data(), A.data(), B.data());
    bool upper_kept = true;
    for (int j = 1; j < n; ++j)
        for (int i = 0; i < j; ++i) upper_kept &= same_bits(A[at(i, j, n)], A0[at(i, j, n)]);
    expect(upper_kept, "the strict upper triangle of A changed");
    if (n <= 0) expect(same_bits(A, A0), "an empty A was written");
    if (n <= 0 || nrhs <= 0) expect(same_bits(B, B0), "B was written without a right-hand side");
}

// ---- Lasso engine -------------------------------------------------------------

// The path state, every array of exactly p (or p x p) elements; without
// variables (p < 1), arrays of up to two elements that must stay untouched.
struct Path {
    int p;
    Reals G, c, L, beta;
    Ints act;
    double lam = 0.0;
    int nact = 0, event = 0;

    Path(Gen &g, int p_)
        : p(p_), G(p_ >= 1 ? square_matrix(g, p_) : in_out(g, 0)), c(in_out(g, extent(p_))),
          L(output(g, extent(p_) * extent(p_))), beta(output(g, extent(p_))),
          act(p_ >= 1 ? extent(p_) : g.between(0, 2), kIntCanary)
    {
    }

    void first_step()
    {
        Reals lam_(1, lam);
        Ints nact_(1, nact), event_(1, event);
        const Ints pp = scalar_int(p);
        tick();
        lasso_1st_step(pp.data(), G.data(), c.data(), lam_.data(), act.data(), nact_.data(),
                       event_.data(), L.data(), beta.data());
        lam = lam_[0];
        nact = nact_[0];
        event = event_[0];
    }
};

// A state for the routines that move or update it: half of the time one
// reached by walking the path a few breakpoints from its start, otherwise a
// random permutation, active count, factor, solution and level.
Path path_state(Gen &g, int p, double eps);

bool lasso_step_checked(Path &s, double eps);

void case_lasso_1st_step(Gen &g)
{
    const int p = g.small();
    Path s(g, p);
    s.lam = kCanary;
    s.nact = s.event = kIntCanary;
    const Reals G0 = s.G, c0 = s.c;
    s.first_step();
    expect(same_bits(s.G, G0) && same_bits(s.c, c0), "G or c changed");
    if (p < 1) {
        expect(same_bits(s.lam, 0.0) && s.nact == 0 && s.event == 0,
               "without variables the level, count or event is not 0");
        expect(all_canary(s.L) && all_canary(s.beta) && same_bits(s.act, Ints(s.act.size(), kIntCanary)),
               "without variables an array was written");
        return;
    }
    expect(s.nact == 1, "nact is not 1");
    expect(is_permutation(s.act), "act is not a permutation");
    if (s.event < 1 || s.event > p) {
        expect(false, "the event is not a variable number");
        return;
    }
    const int d = s.event - 1;
    expect(s.act[0] == d, "the entering variable is not at position 0");
    expect(same_bits(s.lam, std::fabs(s.c[d])), "the level is not |c| of the entering variable");
    expect(all_equal(s.beta, 0.0), "beta is not all +0.0");
    expect(none_canary(s.L, 0, extent(p)), "column 0 of L was not all written");
    expect(all_canary(s.L, extent(p)), "L was written outside column 0");
}

// lasso_add and lasso_remove: the count moves by one, act stays a
// permutation with the variable in question at position nact (the new
// count, for a removal) or nact - 1 (for an entry); with nothing to add or
// remove nothing changes.
void factor_case(Gen &g, bool add)
{
    const int p = g.small();
    Path s = path_state(g, p, kEps);
    const int np = std::max(p, 0);
    int pos;
    if (add) pos = s.nact < np ? g.between(s.nact, np - 1) : (np > 0 ? g.between(0, np - 1) : 0);
    else pos = s.nact >= 1 ? g.between(0, s.nact - 1) : (np > 0 ? g.between(0, np - 1) : 0);
    const Path before = s;
    const Ints pp = scalar_int(p), ppos = scalar_int(pos);
    Ints nact = scalar_int(s.nact);
    tick();
    if (add) lasso_add(pp.data(), s.G.data(), ppos.data(), s.act.data(), nact.data(), s.L.data());
    else lasso_remove(pp.data(), s.G.data(), ppos.data(), s.act.data(), nact.data(), s.L.data());
    expect(same_bits(s.G, before.G) && ppos[0] == pos, "G or pos changed");
    const bool nothing = add ? before.nact >= np : before.nact < 1;
    if (nothing) {
        expect(nact[0] == before.nact && same_bits(s.act, before.act) && same_bits(s.L, before.L),
               "with nothing to do the state changed");
        return;
    }
    expect(nact[0] == before.nact + (add ? 1 : -1), "nact did not move by one");
    expect(is_permutation(s.act), "act is not a permutation");
    const int moved = before.act[pos];
    expect(s.act[add ? before.nact : nact[0]] == moved, "the variable is not where it belongs");
}

void case_lasso_add(Gen &g) { factor_case(g, true); }
void case_lasso_remove(Gen &g) { factor_case(g, false); }

// The scans lower the step only to a candidate they take, and take only
// positions of their kind.
void case_lasso_steplength_remove(Gen &g)
{
    const int p = std::max(g.small(), 0);
    const int nact = g.between(0, p);
    const Ints act = g.permutation(p);
    const Reals beta = g.values(extent(p)), dir = g.values(extent(nact));
    const Reals eps = scalar(g.tolerance());
    Reals step = scalar(g.chance(0.8) ? std::fabs(g.value()) + 1.0 : g.value());
    Ints pos(1, kIntCanary);
    const Ints nn = scalar_int(nact);
    const Reals step0 = step, beta0 = beta, dir0 = dir;
    tick();
    lasso_steplength_remove(nn.data(), act.data(), beta.data(), dir.data(), eps.data(), step.data(),
                            pos.data());
    expect(same_bits(beta, beta0) && same_bits(dir, dir0), "beta or dir changed");
    if (pos[0] == kIntCanary) {
        expect(same_bits(step, step0), "the step changed without a candidate");
    } else {
        expect(pos[0] >= 0 && pos[0] < nact, "the position is not an active one");
        expect(step[0] < step0[0], "a candidate did not lower the step");
    }
}

void case_lasso_steplength_add(Gen &g)
{
    const int p = std::max(g.small(), 0);
    const int nact = g.between(0, p);
    const Ints act = g.permutation(p);
    const Reals c = g.values(extent(p)), gdir = g.values(extent(p - nact));
    const Reals lam = scalar(g.chance(0.7) ? std::fabs(g.value()) : g.value());
    const Reals eps = scalar(g.tolerance());
    Reals step = scalar(g.chance(0.8) ? lam[0] + 1.0 : g.value());
    Ints pos(1, kIntCanary), flag(1, kIntCanary);
    const Ints pp = scalar_int(p), nn = scalar_int(nact);
    const Reals step0 = step, c0 = c, gdir0 = gdir;
    tick();
    lasso_steplength_add(pp.data(), nn.data(), act.data(), c.data(), lam.data(), gdir.data(),
                         eps.data(), step.data(), pos.data(), flag.data());
    expect(same_bits(c, c0) && same_bits(gdir, gdir0), "c or gdir changed");
    if (flag[0] == kIntCanary) {
        expect(pos[0] == kIntCanary && same_bits(step, step0),
               "the position or step changed without a candidate");
    } else {
        expect(flag[0] == 1, "add_flag is not 1");
        expect(pos[0] >= nact && pos[0] < p, "the position is not an inactive one");
        expect(step[0] < step0[0], "a candidate did not lower the step");
    }
}

// The move leaves the coefficients of the inactive variables alone.
void case_lasso_update_beta(Gen &g)
{
    const int p = std::max(g.small(), 0);
    const int nact = g.between(0, p);
    const Ints act = g.permutation(p);
    const Reals step = scalar(g.chance(0.8) ? std::fabs(g.value()) : g.value());
    const Reals dir = g.values(extent(nact)), sgn = g.values(extent(nact));
    const Reals gdir = g.values(extent(p - nact));
    Reals lam = scalar(g.value()), c = g.values(extent(p)), beta = g.values(extent(p));
    const Ints pp = scalar_int(p), nn = scalar_int(nact);
    const Reals beta0 = beta;
    tick();
    lasso_update_beta(pp.data(), nn.data(), act.data(), step.data(), dir.data(), gdir.data(),
                      sgn.data(), lam.data(), c.data(), beta.data());
    bool kept = true;
    for (int i = nact; i < p; ++i) kept &= same_bits(beta[act[i]], beta0[act[i]]);
    expect(kept, "the coefficient of an inactive variable changed");
}

// One step from an arbitrary state, or whole walks from the start of the
// path, every step checked.
void case_lasso_step(Gen &g)
{
    const int p = g.small();
    const double eps = g.tolerance();
    if (p < 1 || g.chance(0.4)) {
        Path s = path_state(g, p, eps);
        lasso_step_checked(s, eps);
        return;
    }
    Path s(g, p);
    s.first_step();
    const int cap = 6 * p + 10;
    for (int k = 0; k < cap; ++k) {
        if (!lasso_step_checked(s, eps)) {
            // Past the end of the path every step is the closing step again.
            lasso_step_checked(s, eps);
            expect(s.event == 0, "a step after the closing step found an event");
            return;
        }
    }
}

void case_lasso_lambda(Gen &g)
{
    const int p = g.chance(0.97) ? g.small() : g.between(21, 40);
    const Reals G = square_matrix(g, p);
    Reals c = in_out(g, extent(p));
    double top = 0.0;
    bool finite = true;
    for (std::size_t k = 0; k < c.size(); ++k) {
        top = std::fmax(top, std::fabs(c[k]));
        finite &= std::isfinite(c[k]);
    }
    const Reals lambda = scalar(g.level(top > 0.0 && std::isfinite(top) ? top : 1.0));
    const Reals eps = scalar(g.tolerance());
    Reals beta = output(g, extent(p));
    const Ints pp = scalar_int(p);
    const Reals G0 = G, c0 = c;
    tick();
    lasso_lambda(pp.data(), G.data(), c.data(), lambda.data(), eps.data(), beta.data());
    expect(same_bits(G, G0), "G changed");
    expect(written(beta, extent(p)), "beta not written exactly where due");
    if (p < 1) {
        expect(same_bits(c, c0), "without variables c was written");
        return;
    }
    if (lambda[0] < 0.0) expect(all_nan(beta), "a level below 0 did not give NaN");
    if (finite && lambda[0] >= top) {
        expect(all_equal(beta, 0.0), "at or above the starting level beta is not all +0.0");
        expect(same_bits(c, c0), "at or above the starting level c changed");
    }
}

void case_wlasso0(Gen &g)
{
    const int n = g.count(), p = g.small();
    const Design d = design(g, n, p);
    const Reals lambda = scalar(g.level(std::pow(10.0, 2.0 * g.unit() - 1.0)));
    Reals ybar(1, kCanary), xbar = output(g, extent(p)), G = output(g, extent(p) * extent(p));
    Reals c = output(g, extent(p)), beta = output(g, extent(p));
    const Ints nn = scalar_int(n), pp = scalar_int(p);
    const Design before = d;
    tick();
    wlasso0(nn.data(), pp.data(), d.y.data(), d.X.data(), d.w.data(), lambda.data(), ybar.data(),
            xbar.data(), G.data(), c.data(), beta.data());
    expect(same_bits(d.X, before.X) && same_bits(d.y, before.y) && same_bits(d.w, before.w),
           "an input changed");
    expect(!is_canary(ybar[0]), "ybar was not written");
    expect(written(xbar, extent(p)) && written(G, extent(p) * extent(p)) &&
               written(c, extent(p)) && written(beta, extent(p)),
           "an output not written exactly where due");
    expect(bit_symmetric(G, p), "G is not symmetric bit for bit");
}

Path path_state(Gen &g, int p, double eps)
{
    Path s(g, p);
    if (p < 1) {
        s.lam = g.value();
        return s;
    }
    if (g.chance(0.5)) {
        s.first_step();
        const int steps = g.between(0, 2 * p);
        for (int k = 0; k < steps && s.event != 0; ++k) lasso_step_checked(s, eps);
        return s;
    }
    s.act = g.permutation(p);
    s.nact = g.between(0, p);
    s.L = g.values(extent(p) * extent(p));
    s.beta = Reals(extent(p), 0.0);
    for (int i = 0; i < s.nact; ++i) s.beta[s.act[i]] = g.value();
    if (g.chance(0.2)) s.beta = g.values(extent(p));
    s.lam = g.chance(0.7) ? std::fabs(g.value()) : g.value();
    s.event = g.between(-p, p);
    return s;
}

// One lasso_step with fresh scratch, checked: the count moves by at most
// one, act stays a permutation, an entry puts its variable at position
// nact - 1 and a removal at position nact with a zero coefficient, and the
// closing step (event 0) takes the level to 0 and leaves c, act, nact and L
// alone.  The scratch is written in its first nact (gdir: p - nact) entries
// and nowhere else.  Returns false once the path is over.
bool lasso_step_checked(Path &s, double eps)
{
    const int p = s.p, np = std::max(p, 0);
    const Path before = s;
    Reals dir(extent(p), kCanary), sgn(extent(p), kCanary), gdir(extent(p), kCanary);
    Reals lam = scalar(s.lam), step(1, kCanary), eps_ = scalar(eps);
    Ints nact = scalar_int(s.nact), event(1, kIntCanary);
    const Ints pp = scalar_int(p);
    tick();
    lasso_step(pp.data(), s.G.data(), s.c.data(), eps_.data(), lam.data(), s.act.data(), nact.data(),
               event.data(), s.L.data(), s.beta.data(), step.data(), dir.data(), sgn.data(),
               gdir.data());
    s.lam = lam[0];
    s.nact = nact[0];
    s.event = event[0];
    expect(same_bits(s.G, before.G), "G changed");
    expect(!is_canary(step[0]) && s.event != kIntCanary, "step or event was not written");
    if (p < 1)
        expect(same_bits(s.c, before.c) && same_bits(s.L, before.L) &&
                   same_bits(s.beta, before.beta) && same_bits(s.act, before.act),
               "without variables an array was written");
    const int m = before.nact;
    expect(none_canary(dir, 0, extent(m)) && none_canary(sgn, 0, extent(m)) &&
               all_canary(dir, extent(m)) && all_canary(sgn, extent(m)),
           "dir or sgn not written exactly in its first nact entries");
    const std::size_t ng = m < np ? extent(np - m) : 0;
    expect(none_canary(gdir, 0, ng) && all_canary(gdir, ng),
           "gdir not written exactly in its first p - nact entries");
    if (s.event == 0) {
        expect(same_bits(s.lam, 0.0), "the closing step did not end at level +0.0");
        expect(same_bits(step[0], before.lam), "the closing step is not the old level");
        expect(s.nact == m && same_bits(s.act, before.act) && same_bits(s.L, before.L) &&
                   same_bits(s.c, before.c),
               "the closing step changed c, act, nact or L");
        return false;
    }
    if (s.nact < 0 || s.nact > np || std::abs(s.nact - m) != 1) {
        expect(false, "nact did not move by one within 0..p");
        return false;
    }
    expect(is_permutation(s.act), "act is not a permutation");
    if (s.event > 0) {
        expect(s.nact == m + 1 && s.act[s.nact - 1] == s.event - 1,
               "the entering variable is not at position nact - 1");
    } else {
        const int v = ~s.event;
        expect(s.nact == m - 1 && v >= 0 && v < np && s.act[s.nact] == v && s.beta[v] == 0.0,
               "the leaving variable is not at position nact with coefficient 0");
    }
    return true;
}

// ---- Kernel smoothing -----------------------------------------------------------

bool weights_in_unit_interval(const Reals &w)
{
    for (std::size_t i = 0; i < w.size(); ++i)
        if (!std::isnan(w[i]) && !(w[i] >= 0.0 && w[i] <= 1.0)) return false;
    return true;
}

// The centre as a separate array with any increment (a negative one counts
// back from its last coordinate), or as a row of X.
void case_calwvec(Gen &g)
{
    const int n = g.count(), p = g.small();
    const Reals X = g.values(extent(n) * extent(p));
    const Reals h = scalar(g.bandwidth());
    Reals wvec = output(g, extent(n));
    const Ints nn = scalar_int(n), pp = scalar_int(p);
    const Reals X0 = X;
    if (n >= 1 && p >= 1 && g.chance(0.3)) {
        const int r = g.between(0, n - 1);
        const Ints inc = scalar_int(n);
        tick();
        calwvec(nn.data(), pp.data(), X.data(), h.data(), X.data() + r, inc.data(), wvec.data());
    } else {
        const int incs[] = {1, 1, 0, 2, 3, -1, -2};
        const int inc = incs[g.between(0, 6)];
        const std::size_t span = p >= 1 ? (extent(p) - 1) * std::abs(inc) + 1 : 0;
        const Reals centre = g.values(span);
        const double *x0 = inc < 0 && span > 0 ? centre.data() + span - 1 : centre.data();
        const Ints ii = scalar_int(inc);
        tick();
        calwvec(nn.data(), pp.data(), X.data(), h.data(), x0, ii.data(), wvec.data());
    }
    expect(same_bits(X, X0), "X changed");
    expect(written(wvec, extent(n)), "wvec not written exactly where due");
    expect(weights_in_unit_interval(wvec), "a kernel weight lies outside [0, 1]");
}

void case_uniweight(Gen &g)
{
    const int n = g.count();
    const Reals u = g.values(extent(n)), h = scalar(g.bandwidth());
    const Ints nn = scalar_int(n), sw = scalar_int(g.flag());
    Reals W = output(g, extent(n) * extent(n));
    const Reals u0 = u;
    tick();
    uniweight(nn.data(), u.data(), h.data(), sw.data(), W.data());
    expect(same_bits(u, u0), "u changed");
    expect(written(W, extent(n) * extent(n)), "W not written exactly where due");
    expect(bit_symmetric(W, n), "W is not symmetric bit for bit");
    expect(weights_in_unit_interval(W), "a weight lies outside [0, 1]");
    bool diag = true;
    for (int i = 0; i < n; ++i) diag &= same_bits(W[at(i, i, n)], sw[0] != 0 ? 1.0 : 0.0);
    expect(diag, "the diagonal is not the flag's 1.0 or +0.0");
}

void case_kernelreg(Gen &g)
{
    const int n = g.count(), p = g.small(), m = g.count();
    const Design d = design(g, n, p);
    const Reals X0 = g.values(extent(m) * extent(p)), h = scalar(g.bandwidth());
    const Ints nn = scalar_int(n), pp = scalar_int(p), mm = scalar_int(m);
    Reals yhat = output(g, extent(m));
    const Design before = d;
    const Reals X0_0 = X0;
    tick();
    kernelreg(nn.data(), pp.data(), d.y.data(), d.X.data(), h.data(), d.w.data(), mm.data(),
              X0.data(), yhat.data());
    expect(same_bits(d.X, before.X) && same_bits(d.y, before.y) && same_bits(d.w, before.w) &&
               same_bits(X0, X0_0),
           "an input changed");
    expect(written(yhat, extent(m)), "yhat not written exactly where due");
    if (n <= 0) expect(all_nan(yhat), "without observations yhat is not NaN");
}

void line_fit_case(Gen &g, bool lasso)
{
    const int n = g.count();
    const Design d = design(g, n, 1);  // X is the abscissa
    const Reals lambda = scalar(g.level(std::pow(10.0, 2.0 * g.unit() - 1.0)));
    const Ints nn = scalar_int(n);
    Reals a(1, kCanary), b(1, kCanary);
    const Design before = d;
    tick();
    if (lasso)
        unilasso(nn.data(), d.y.data(), d.X.data(), d.w.data(), lambda.data(), a.data(), b.data());
    else
        uniwlse(nn.data(), d.y.data(), d.X.data(), d.w.data(), a.data(), b.data());
    expect(same_bits(d.X, before.X) && same_bits(d.y, before.y) && same_bits(d.w, before.w),
           "an input changed");
    expect(!is_canary(a[0]) && !is_canary(b[0]), "a or b was not written");
    if (lasso && lambda[0] < 0.0) {
        expect(same_bits(a[0], 0.0) && same_bits(b[0], 0.0), "a level below 0 did not give zeros");
    } else if (n <= 0) {
        if (!lasso || std::isnan(lambda[0]))
            expect(std::isnan(a[0]) && std::isnan(b[0]), "without points a and b are not NaN");
        else
            expect(std::isnan(a[0]) && b[0] == 0.0, "without points a is not NaN or b is not 0");
    }
}

void case_uniwlse(Gen &g) { line_fit_case(g, false); }
void case_unilasso(Gen &g) { line_fit_case(g, true); }

void case_uniloclin(Gen &g)
{
    const int n = g.count(), m = g.count();
    const Design d = design(g, n, 1);
    const Reals x0 = g.values(extent(m)), h = scalar(g.bandwidth());
    const Ints nn = scalar_int(n), mm = scalar_int(m);
    Reals a = output(g, extent(m)), b = output(g, extent(m));
    const Design before = d;
    tick();
    uniloclin(nn.data(), d.y.data(), d.X.data(), h.data(), d.w.data(), mm.data(), x0.data(),
              a.data(), b.data());
    expect(same_bits(d.X, before.X) && same_bits(d.y, before.y) && same_bits(d.w, before.w),
           "an input changed");
    expect(written(a, extent(m)) && written(b, extent(m)), "a or b not written exactly where due");
    if (n <= 0) expect(all_nan(a) && all_nan(b), "without observations a and b are not NaN");
}

// Every point takes one of the two end lines: at most two slopes.
void case_uniloclin_exp(Gen &g)
{
    const int n = g.count(), m = g.count();
    const Design d = design(g, n, 1);
    Reals x0 = g.values(extent(m));
    const Reals h = scalar(g.bandwidth());
    const Ints nn = scalar_int(n), mm = scalar_int(m);
    Reals yhat = output(g, extent(m)), slope = output(g, extent(m));
    const Design before = d;
    tick();
    uniloclin_exp(nn.data(), d.y.data(), d.X.data(), h.data(), d.w.data(), mm.data(), x0.data(),
                  yhat.data(), slope.data());
    expect(same_bits(d.X, before.X) && same_bits(d.y, before.y) && same_bits(d.w, before.w),
           "an input changed");
    expect(written(yhat, extent(m)) && written(slope, extent(m)),
           "yhat or slope not written exactly where due");
    if (n < 1) expect(all_nan(yhat) && all_nan(slope), "without observations the outputs are not NaN");
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < extent(m); ++i) {
        bool seen = false;
        for (std::size_t k = 0; k < i; ++k) seen |= same_bits(slope[k], slope[i]);
        distinct += !seen;
    }
    expect(distinct <= 2, "more than two end lines");
}

// ---- Index estimation -----------------------------------------------------------

// A single-index problem: data, a direction and its index u = X beta, local
// weights W (as the whole iterations build them, or arbitrary), and local
// lines (a, b) from a link half-step, or arbitrary ones with non-finite
// slopes among them.
struct IndexCase {
    int n, p;
    Reals X, y, beta, u, W, a, b;
};

IndexCase index_case(Gen &g)
{
    int n = g.count(), p = g.small();
    // Keep the O(n^2 p^2) normal equations small.
    if (n > 20 && p > 7) p = g.between(1, 7);
    IndexCase s{n, p, g.values(extent(n) * extent(p)), g.values(extent(n)), Reals(), Reals(),
                Reals(), Reals(), Reals()};
    s.beta = g.values(extent(p));
    if (g.chance(0.1)) s.beta = Reals(extent(p), 0.0);
    s.u = Reals(extent(n), 0.0);
    for (int k = 0; k < p; ++k)
        for (int i = 0; i < n; ++i) s.u[i] += s.X[at(i, k, n)] * s.beta[k];
    if (g.chance(0.15)) s.u = g.values(extent(n));

    const Ints nn = scalar_int(n);
    const int kind = g.between(0, 9);
    if (kind <= 5) {
        const Reals h = scalar(g.bandwidth());
        const Ints sw = scalar_int(g.flag());
        const Reals one = scalar(1.0);
        s.W = Reals(extent(n) * extent(n));
        tick();
        uniweight(nn.data(), s.u.data(), h.data(), sw.data(), s.W.data());
        tick();
        colScale(nn.data(), nn.data(), s.W.data(), one.data());
    } else if (kind <= 7) {
        s.W = g.weights(extent(n) * extent(n));
    } else if (kind == 8) {
        s.W = g.values(extent(n) * extent(n));
    } else {
        s.W = Reals(extent(n) * extent(n), n > 0 ? 1.0 / n : 0.0);
    }

    s.a = Reals(extent(n));
    s.b = Reals(extent(n));
    if (g.chance(0.5)) {
        tick();
        sim_beta2ab(nn.data(), nullptr, s.y.data(), s.u.data(), s.W.data(), s.a.data(), s.b.data());
    } else {
        s.a = g.values(extent(n));
        s.b = g.values(extent(n));
        for (int i = 0; i < n; ++i)
            if (g.chance(0.1)) s.b[i] = g.chance(0.5) ? kNaN : (g.chance(0.5) ? kInf : -kInf);
    }
    return s;
}

bool inputs_kept(const IndexCase &s, const IndexCase &before)
{
    return same_bits(s.X, before.X) && same_bits(s.y, before.y) && same_bits(s.beta, before.beta) &&
           same_bits(s.u, before.u) && same_bits(s.W, before.W) && same_bits(s.a, before.a) &&
           same_bits(s.b, before.b);
}

void case_cal_xwx_xwy(Gen &g)
{
    const IndexCase s = index_case(g);
    const IndexCase before = s;
    const Ints nn = scalar_int(s.n), pp = scalar_int(s.p);
    Reals G = output(g, extent(s.p) * extent(s.p)), c = output(g, extent(s.p));
    tick();
    cal_xwx_xwy(nn.data(), pp.data(), s.y.data(), s.X.data(), s.W.data(), s.a.data(), s.b.data(),
                G.data(), c.data());
    expect(inputs_kept(s, before), "an input changed");
    expect(written(G, extent(s.p) * extent(s.p)) && written(c, extent(s.p)),
           "G or c not written exactly where due");
    expect(bit_symmetric(G, s.p), "G is not symmetric bit for bit");
    if (s.n <= 1 && s.p >= 1)
        expect(all_equal(G, 0.0) && all_equal(c, 0.0), "without a pair G or c is not all zero");
}

// The link half-steps; their second argument is never read, so it is an
// address that owns nothing.
void link_case(Gen &g, bool lasso)
{
    const IndexCase s = index_case(g);
    const IndexCase before = s;
    const Ints nn = scalar_int(s.n), unused(0);
    const Reals lambda = scalar(g.level(std::pow(10.0, 2.0 * g.unit() - 2.0)));
    Reals a = output(g, extent(s.n)), b = output(g, extent(s.n));
    tick();
    if (lasso)
        plix_beta2ab(nn.data(), unused.data(), s.y.data(), s.u.data(), s.W.data(), lambda.data(),
                     a.data(), b.data());
    else
        sim_beta2ab(nn.data(), unused.data(), s.y.data(), s.u.data(), s.W.data(), a.data(), b.data());
    expect(inputs_kept(s, before), "an input changed");
    expect(written(a, extent(s.n)) && written(b, extent(s.n)), "a or b not written exactly where due");
    if (lasso && lambda[0] < 0.0 && s.n >= 1)
        expect(all_equal(a, 0.0) && all_equal(b, 0.0), "a level below 0 did not give zero lines");
}

void case_sim_beta2ab(Gen &g) { link_case(g, false); }
void case_plix_beta2ab(Gen &g) { link_case(g, true); }

enum class Form { kSim, kPlix, kSMave };

// The index half-steps.  The penalised form gives exactly zero when the
// slopes sum to at most 2^-52 (or to NaN); the lasso forms give NaN below
// level 0 when they reach the lasso.
void index_step_case(Gen &g, Form form)
{
    const IndexCase s = index_case(g);
    const IndexCase before = s;
    const Ints nn = scalar_int(s.n), pp = scalar_int(s.p);
    const Reals level = scalar(g.level(form == Form::kPlix ? 0.05 : std::pow(10.0, 2.0 * g.unit() - 2.0)));
    Reals beta = output(g, extent(s.p));
    tick();
    if (form == Form::kSim)
        sim_ab2beta(nn.data(), pp.data(), s.y.data(), s.X.data(), s.W.data(), s.a.data(), s.b.data(),
                    beta.data());
    else if (form == Form::kPlix)
        plix_ab2beta(nn.data(), pp.data(), s.y.data(), s.X.data(), s.W.data(), level.data(),
                     s.a.data(), s.b.data(), beta.data());
    else
        sMAVE_ab2beta(nn.data(), pp.data(), s.y.data(), s.X.data(), s.W.data(), level.data(),
                      s.a.data(), s.b.data(), beta.data());
    expect(inputs_kept(s, before), "an input changed");
    expect(written(beta, extent(s.p)), "beta not written exactly where due");
    if (form == Form::kPlix && s.p >= 1) {
        double total = 0.0;
        for (int j = 0; j < s.n; ++j) total += std::fabs(s.b[j]);
        if (!(total > kEps)) expect(all_equal(beta, 0.0), "flat slopes did not give +0.0");
        else if (total * level[0] < 0.0) expect(all_nan(beta), "a level below 0 did not give NaN");
    }
    if (form == Form::kSMave && s.p >= 1 && level[0] < 0.0)
        expect(all_nan(beta), "a level below 0 did not give NaN");
}

void case_sim_ab2beta(Gen &g) { index_step_case(g, Form::kSim); }
void case_plix_ab2beta(Gen &g) { index_step_case(g, Form::kPlix); }
void case_sMAVE_ab2beta(Gen &g) { index_step_case(g, Form::kSMave); }

// The whole iterations, once into a separate array and once over beta
// itself: the same bits.
void update_case(Gen &g, Form form)
{
    const IndexCase s = index_case(g);
    const Reals h = scalar(g.bandwidth());
    const Reals level = scalar(g.level(form == Form::kPlix ? 0.05 : std::pow(10.0, 2.0 * g.unit() - 2.0)));
    const Ints nn = scalar_int(s.n), pp = scalar_int(s.p), sw = scalar_int(g.flag());
    const IndexCase before = s;
    const auto call = [&](const double *beta, double *a, double *b, double *newbeta) {
        tick();
        if (form == Form::kSim)
            sim_update(nn.data(), pp.data(), s.y.data(), s.X.data(), h.data(), beta, sw.data(), a, b,
                       newbeta);
        else if (form == Form::kPlix)
            plix_update(nn.data(), pp.data(), s.y.data(), s.X.data(), h.data(), level.data(), beta,
                        sw.data(), a, b, newbeta);
        else
            sMAVE_update(nn.data(), pp.data(), s.y.data(), s.X.data(), h.data(), level.data(), beta,
                         sw.data(), a, b, newbeta);
    };
    Reals a = output(g, extent(s.n)), b = output(g, extent(s.n)), newbeta = output(g, extent(s.p));
    call(s.beta.data(), a.data(), b.data(), newbeta.data());
    expect(inputs_kept(s, before), "an input changed");
    expect(written(a, extent(s.n)) && written(b, extent(s.n)) && written(newbeta, extent(s.p)),
           "an output not written exactly where due");
    if (s.p < 1) return;  // nothing to write over
    Reals a2(a.size(), kCanary), b2(b.size(), kCanary), over = s.beta;
    call(over.data(), a2.data(), b2.data(), over.data());
    expect(same_bits(a, a2) && same_bits(b, b2) && same_bits(newbeta, over),
           "written over beta the results differ");
}

void case_sim_update(Gen &g) { update_case(g, Form::kSim); }
void case_plix_update(Gen &g) { update_case(g, Form::kPlix); }
void case_sMAVE_update(Gen &g) { update_case(g, Form::kSMave); }

void case_OPGlasso(Gen &g)
{
    int n = g.count(), p = g.small();
    if (n > 20 && p > 7) p = g.between(1, 7);
    const Design d = design(g, n, p);
    const Reals h = scalar(g.bandwidth());
    const Reals lambda = scalar(g.level(std::pow(10.0, 2.0 * g.unit() - 2.0)));
    const Ints nn = scalar_int(n), pp = scalar_int(p);
    Reals B = output(g, extent(p) * extent(n));
    const Design before = d;
    tick();
    OPGlasso(nn.data(), pp.data(), d.y.data(), d.X.data(), h.data(), lambda.data(), B.data());
    expect(same_bits(d.X, before.X) && same_bits(d.y, before.y), "an input changed");
    expect(written(B, extent(p) * extent(n)), "B not written exactly where due");
}

// ---- Regressions of cases the property tests found ---------------------------

// G = X'X/m for an m x p design.
Reals cross_product(const double *X, int m, int p)
{
    Reals G(extent(p) * extent(p));
    for (int j = 0; j < p; ++j)
        for (int k = 0; k < p; ++k) {
            double s = 0.0;
            for (int i = 0; i < m; ++i) s += X[at(i, j, m)] * X[at(i, k, m)];
            G[at(j, k, p)] = s / m;
        }
    return G;
}

// The cross-product of a design whose columns 1 and 3 are opposite, so that G
// is singular on every active set holding both.  At level 3/4 variable 3
// enters beside variable 1, and from then on the walk goes round: variable 1
// leaves after a step of a few rounding units and re-enters at once, then
// variable 3 does the same, each round lowering the level by about 6e-16.
// Walking down to 0 that way would take some 10^15 steps; the walk must
// instead notice that it reaches the same active set and signs by the same
// event again, and end.
// Found by the property tests as case lasso_lambda:67787 of base seed 5
// (p = 14, a design of 6 observations).
TEST(PropertyRegressions, ALassoWalkThatGoesRoundAtFallingLevelsEnds)
{
    const int m = 3, p = 5;
    const double X[m * p] = {0, -1, 1, 2, -1, 1, 2, 0, -1, -2, 1, -1, 2, -2, 1};
    const Reals G = cross_product(X, m, p);
    const double c0[p] = {-2, 0, 0, 0, -1};

    // The walk itself: a thousand steps later it is still just below 3/4.
    Reals c(p), L(p * p), beta(p), dir(p), sgn(p), gdir(p);
    for (int k = 0; k < p; ++k) c[k] = c0[k];
    Ints act(p);
    double lam = 0.0, step = 0.0;
    int nact = 0, event = 0;
    lasso_1st_step(&p, G.data(), c.data(), &lam, act.data(), &nact, &event, L.data(), beta.data());
    for (int k = 0; k < 1000; ++k) {
        lasso_step(&p, G.data(), c.data(), &kEps, &lam, act.data(), &nact, &event, L.data(),
                   beta.data(), &step, dir.data(), sgn.data(), gdir.data());
        ASSERT_NE(event, 0) << k;
    }
    EXPECT_GT(lam, 0.7499999);
    EXPECT_LT(lam, 0.75);

    for (double lambda : {0.0, 0.5, 0.7}) {
        Reals cl(p), bl(p, kCanary);
        for (int k = 0; k < p; ++k) cl[k] = c0[k];
        lasso_lambda(&p, G.data(), cl.data(), &lambda, &kEps, bl.data());
        EXPECT_TRUE(all_nan(bl)) << lambda;
    }
    // Above the level where it starts to go round, the walk gets there.
    const double above = 0.8;
    Reals cl(p), bl(p, kCanary);
    for (int k = 0; k < p; ++k) cl[k] = c0[k];
    lasso_lambda(&p, G.data(), cl.data(), &above, &kEps, bl.data());
    for (int k = 0; k < p; ++k) EXPECT_TRUE(std::isfinite(bl[k])) << k;
}

// A sound path that meets one active set and signs twice: c has a tie at
// the start, variable 1 stays active with a coefficient of rounding noise,
// and (with the reference BLAS) rounding takes it out by a step just above
// 2^-52 and straight back in.  That is no loop, and the walk must go on to
// the solution, which at level 0 solves G beta = c (the design has full
// rank).
TEST(PropertyRegressions, ALassoWalkThatMeetsAPatternTwiceByRoundingStillEnds)
{
    const int m = 5, p = 3;
    const double X[m * p] = {-2, 1, 0, -2, -2, 1, 1, 2, 2, 1, 0, -1, 0, -2, 0};
    const Reals G = cross_product(X, m, p);
    const double c0[p] = {1, -2, 2}, zero = 0.0;
    Reals c(p), beta(p, kCanary);
    for (int k = 0; k < p; ++k) c[k] = c0[k];
    lasso_lambda(&p, G.data(), c.data(), &zero, &kEps, beta.data());
    for (int j = 0; j < p; ++j) {
        double r = c0[j];
        for (int k = 0; k < p; ++k) r -= G[at(j, k, p)] * beta[k];
        EXPECT_NEAR(r, 0.0, 1e-13) << j;
    }
}

// ---- The tests ------------------------------------------------------------------

class Property : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        read_environment();
        install_crash_reports();
    }

    static void TearDownTestSuite()
    {
        std::printf("property test: %llu calls, %ld findings (%d tests in this process)\n",
                    static_cast<unsigned long long>(suite_calls_), suite_findings_, suite_tests_);
        std::fflush(stdout);
    }

    void SetUp() override
    {
        calls0_ = g_calls.load();
        findings0_ = g_findings;
        start_ = std::chrono::steady_clock::now();
        g_slowest_ms = 0.0;
        g_slowest_case = "none";
        watchdog_ = new Watchdog();
    }

    void TearDown() override
    {
        delete watchdog_;
        const u64 calls = g_calls.load() - calls0_;
        const long findings = g_findings - findings0_;
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const char *name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::printf("property test %s: %llu calls, %ld findings, %.1f s (base seed 0x%llx; "
                    "slowest case %s, %.1f ms)\n",
                    name, static_cast<unsigned long long>(calls), findings, secs,
                    static_cast<unsigned long long>(g_base_seed), g_slowest_case.c_str(),
                    g_slowest_ms);
        std::fflush(stdout);
        RecordProperty("calls", std::to_string(calls));
        RecordProperty("findings", std::to_string(findings));
        suite_calls_ += calls;
        suite_findings_ += findings;
        ++suite_tests_;
        EXPECT_EQ(findings, 0) << "see the failures above for the cases that reproduce them";
    }

private:
    u64 calls0_ = 0;
    long findings0_ = 0;
    std::chrono::steady_clock::time_point start_;
    Watchdog *watchdog_ = nullptr;
    static inline u64 suite_calls_ = 0;
    static inline long suite_findings_ = 0;
    static inline int suite_tests_ = 0;
};

TEST_F(Property, Foundations)
{
    run("sum", 7500, case_sum);
    run("sum2", 7500, case_sum2);
    run("sum3", 7500, case_sum3);
    run("sum3Ctr", 7500, case_sum3Ctr);
    run("sumabs", 7500, case_sumabs);
    run("sumsqx", 7500, case_sumsqx);
    run("sumwMatVecCtr", 7500, case_sumwMatVecCtr);
    run("sumwMatMatCtr", 7500, case_sumwMatMatCtr);
    run("colScale", 7500, case_colScale);
    run("maxabs", 7500, case_maxabs);
    run("findmin", 7500, case_findmin);
    run("findmax", 7500, case_findmax);
    run("fill_sym_mat", 7500, case_fill_sym_mat);
    run("interpolation", 6000, case_interpolation);
    run("linepred", 7500, case_linepred);
    run("solve", 7500, case_solve);
}

TEST_F(Property, LassoEngine)
{
    run("lasso_1st_step", 9000, case_lasso_1st_step);
    run("lasso_add", 9000, case_lasso_add);
    run("lasso_remove", 9000, case_lasso_remove);
    run("lasso_steplength_remove", 9000, case_lasso_steplength_remove);
    run("lasso_steplength_add", 9000, case_lasso_steplength_add);
    run("lasso_update_beta", 9000, case_lasso_update_beta);
    run("lasso_step", 9000, case_lasso_step);
    run("lasso_lambda", 12000, case_lasso_lambda);
    rerun("lasso_lambda", 0x5, 67787, case_lasso_lambda);  // a walk going round at falling levels
    run("wlasso0", 9000, case_wlasso0);
}

TEST_F(Property, Smoothing)
{
    run("calwvec", 12000, case_calwvec);
    run("uniweight", 12000, case_uniweight);
    run("kernelreg", 12000, case_kernelreg);
    run("uniwlse", 12000, case_uniwlse);
    run("unilasso", 12000, case_unilasso);
    run("uniloclin", 12000, case_uniloclin);
    run("uniloclin_exp", 12000, case_uniloclin_exp);
}

TEST_F(Property, IndexHalfSteps)
{
    run("cal_xwx_xwy", 7500, case_cal_xwx_xwy);
    run("sim_beta2ab", 7500, case_sim_beta2ab);
    run("plix_beta2ab", 7500, case_plix_beta2ab);
    run("sim_ab2beta", 7500, case_sim_ab2beta);
    run("plix_ab2beta", 7500, case_plix_ab2beta);
    run("sMAVE_ab2beta", 7500, case_sMAVE_ab2beta);
}

TEST_F(Property, IndexIterations)
{
    run("sim_update", 6000, case_sim_update);
    run("plix_update", 6000, case_plix_update);
    run("sMAVE_update", 6000, case_sMAVE_update);
    run("OPGlasso", 6000, case_OPGlasso);
}

} // namespace
