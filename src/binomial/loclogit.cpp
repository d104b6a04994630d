// Local linear logistic smoothing along an index: at each evaluation point t
// the line eta(u) = a + b (u - t) on the logit scale is fitted to 0/1 (or
// proportion) responses by maximising the kernel-weighted log-likelihood
//
//   L(a, b) = sum_i k_i [y_i eta_i - log(1 + exp(eta_i))] - lambda/2 S0 (b h)^2,
//   k_i = w_i exp(-(u_i - t)^2 / (2 h^2)),  S0 = sum_i k_i,
//
// with Newton's method (IRLS of the local fit).  a is the fitted logit at t
// and b its derivative along the index; the fitted probability is
// expit(a) and its derivative expit(a) (1 - expit(a)) b.
//
// Separation.  Where the local data are separated (all zeros on one side of
// t and ones on the other), the unpenalised slope runs off to infinity; the
// ridge lambda on the scaled slope b h, relative to the local weight S0, keeps
// it finite while moving a well-determined slope by a relative lambda at
// most (the information about b h is of order S0/4).  Where the local data
// are all of one class the logit itself runs off; it is held in
// [-logit_max, logit_max] (the Newton step projected onto that box, then
// Newton in b alone while a sits on its bound), and the point is flagged.
//
// Weights.  The kernel of a point is scaled by its largest term (the nearest
// observation's): exp(-(d_i^2 - d_min^2) / (2 h^2)).  The maximiser does not
// change (L scales by a constant, S0 with it), and a point far from every
// observation on the scale of h still gets the fit of its nearest
// neighbours instead of weights that all underflow.
//
// Cost.  This is the exact form: per point one pass over the n observations
// per Newton iteration (one exponential each for the kernel, held in the
// thread's column of the n x T tile, and one for the probabilities), so
// O(n m) per iteration; the Newton passes skip the observations whose
// kernel term is below 1e-17 of the largest, which change no sum beyond
// its rounding.  Started from its neighbour's line (below), a point needs
// three or four passes.  A linear-cost form cannot carry the per-point
// probabilities expit(a_t + b_t d_i), which differ for every pair (i, t);
// the package's fast engine instead makes rounds of local scoring, each a
// linear smoother of working responses by the fast Gauss transform
// (local_scoring() in R/binomial.R).
#include "loclogit.h"
#include "../engine/kexp.h"

#include <algorithm>
#include <cmath>
#include <limits>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

inline double expit(double x)
{
    if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

// The same without branches, for the loops of the Newton passes: exp(-|x|)
// by the kernel's exponential (within an ulp of exp()), which the compiler
// evaluates several lanes at a time.
SPARSEINDEX_ALWAYS_INLINE inline double expit_wide(double x)
{
    const double e = sparseindex::engine::kernel_exp(-std::fabs(x));
    const double num = x >= 0 ? 1.0 : e;
    return num / (1.0 + e);
}

#ifdef _OPENMP
#define LOCLOGIT_SIMD_SUMS _Pragma("omp simd reduction(+:ga, gb, Haa, Hab, Hbb)")
#else
#define LOCLOGIT_SIMD_SUMS
#endif

// log(1 + e) for e in [0, 1] without a call, for the objective's loop:
// log(1 + e) = 2 atanh(z), z = e / (2 + e) in [0, 1/3], by its series
// 2 z (1 + z^2/3 + z^4/5 + ...), 18 terms (the first left out is below
// (1/9)^18 / 37 < 1e-18 relative).  Relative error a few units in the last
// place, also for tiny e, where 1 + e would round e away.
SPARSEINDEX_ALWAYS_INLINE inline double log1p_unit(double e)
{
    const double z = e / (2.0 + e);
    const double z2 = z * z;
    double q = 1.0 / 37.0;
    q = q * z2 + 1.0 / 35.0;
    q = q * z2 + 1.0 / 33.0;
    q = q * z2 + 1.0 / 31.0;
    q = q * z2 + 1.0 / 29.0;
    q = q * z2 + 1.0 / 27.0;
    q = q * z2 + 1.0 / 25.0;
    q = q * z2 + 1.0 / 23.0;
    q = q * z2 + 1.0 / 21.0;
    q = q * z2 + 1.0 / 19.0;
    q = q * z2 + 1.0 / 17.0;
    q = q * z2 + 1.0 / 15.0;
    q = q * z2 + 1.0 / 13.0;
    q = q * z2 + 1.0 / 11.0;
    q = q * z2 + 1.0 / 9.0;
    q = q * z2 + 1.0 / 7.0;
    q = q * z2 + 1.0 / 5.0;
    q = q * z2 + 1.0 / 3.0;
    q = q * z2 + 1.0;
    return 2.0 * z * q;
}

#ifdef _OPENMP
#define LOCLOGIT_SIMD_SUM _Pragma("omp simd reduction(+:L)")
#define LOCLOGIT_SIMD _Pragma("omp simd")
#define LOCLOGIT_SIMD_MIN _Pragma("omp simd reduction(min:dmin)")
#define LOCLOGIT_SIMD_MAX _Pragma("omp simd reduction(max:kmax)")
#else
#define LOCLOGIT_SIMD_MAX
#define LOCLOGIT_SIMD_SUM
#define LOCLOGIT_SIMD
#define LOCLOGIT_SIMD_MIN
#endif

// The penalised local log-likelihood at (a, s), s = b h the scaled slope,
// dd_i = d_i / h: log(1 + exp(eta)) = max(eta, 0) + log(1 + exp(-|eta|)),
// both parts in straight-line arithmetic, so that the loop runs several
// lanes at a time (it is only formed to check the larger Newton steps).
SPARSEINDEX_ALWAYS_INLINE inline double objective(int n, const double *k, const double *dd, const double *y,
                 double a, double s, double pen)
{
    double L = 0.0;
    LOCLOGIT_SIMD_SUM
    for (int i = 0; i < n; ++i) {
        const double eta = a + s * dd[i];
        const double e = sparseindex::engine::kernel_exp(-std::fabs(eta));
        const double pos = eta > 0.0 ? eta : 0.0;
        L += k[i] * (y[i] * eta - pos - log1p_unit(e));
    }
    return L - 0.5 * pen * s * s;
}

struct PointFit {
    double a, s, hat;
    int status;
};

// The local logistic line at one point from the kernel column k (scaled as
// above, zero where an observation is left out) and the scaled distances dd.
// `dself` is the scaled distance of the observation whose influence on its
// own fit is wanted (hat), or NaN for none; `kself` its kernel weight.
SPARSEINDEX_ALWAYS_INLINE inline PointFit fit_point(int n, const double *k, const double *dd, const double *y,
                   double lambda, double cap, int maxit, double tol,
                   bool warm, double a0, double s0, double kself, double dself)
{
    PointFit out{std::numeric_limits<double>::quiet_NaN(),
                 std::numeric_limits<double>::quiet_NaN(),
                 std::numeric_limits<double>::quiet_NaN(), loclogit_noweight};
    double S0 = 0.0, Sy = 0.0;
    for (int i = 0; i < n; ++i) {
        S0 += k[i];
        Sy += k[i] * y[i];
    }
    if (!(S0 > 0.0)) return out;
    const double pen = lambda * S0;
    double ddmax = 0.0;
    for (int i = 0; i < n; ++i) ddmax = std::fabs(dd[i]) > ddmax ? std::fabs(dd[i]) : ddmax;
    double a, s;
    if (warm && std::isfinite(a0) && std::isfinite(s0)) {
        a = a0;
        s = s0;
    } else {
        // The logit of the local mean (kept off 0 and 1), slope 0.
        double pbar = Sy / S0;
        const double lo = 1e-3;
        pbar = pbar < lo ? lo : (pbar > 1.0 - lo ? 1.0 - lo : pbar);
        a = std::log(pbar / (1.0 - pbar));
        s = 0.0;
    }
    a = a > cap ? cap : (a < -cap ? -cap : a);
    // The objective is formed only where a step is large enough to be
    // checked (below), and then once per accepted step.
    double L = std::numeric_limits<double>::quiet_NaN();
    int status = loclogit_unconverged;
    double Haa = 0, Hab = 0, Hbb = 0;
    for (int it = 0; it < maxit; ++it) {
        double ga = 0, gb = 0;
        Haa = Hab = Hbb = 0;
        LOCLOGIT_SIMD_SUMS
        for (int i = 0; i < n; ++i) {
            const double p = expit_wide(a + s * dd[i]);
            const double r = k[i] * (y[i] - p);
            const double v = k[i] * p * (1.0 - p);
            ga += r;
            gb += r * dd[i];
            Haa += v;
            Hab += v * dd[i];
            Hbb += v * dd[i] * dd[i];
        }
        gb -= pen * s;
        Hbb += pen;
        // The Hessian of a may vanish where every fitted probability is 0 or
        // 1 to rounding; a floor relative to S0 keeps the step defined (it
        // only shortens the step, the optimum is unchanged).
        const double haa = Haa + 1e-12 * S0;
        const bool at_bound = (a >= cap && ga > 0) || (a <= -cap && ga < 0);
        double da, ds;
        if (at_bound) {
            da = 0.0;
            ds = gb / Hbb;
        } else {
            const double det = haa * Hbb - Hab * Hab;
            if (!(det > 0.0)) {
                da = ga / haa;
                ds = 0.0;
            } else {
                da = (Hbb * ga - Hab * gb) / det;
                ds = (haa * gb - Hab * ga) / det;
            }
        }
        // A step that would move some observation's logit by more than 8
        // is first shortened to that, along its direction (a trust region on
        // the scale of the logits).  Where the local data are (nearly)
        // separated the curvature nearly vanishes, Newton's step runs far
        // past the optimum, and halving alone would bring it back only after
        // a dozen or more passes of the objective.
        const double reach = std::fabs(da) + std::fabs(ds) * ddmax;
        if (reach > 8.0) {
            da *= 8.0 / reach;
            ds *= 8.0 / reach;
        }
        // Step halving on the (concave) objective, the step projected onto
        // the box of the logit.  A step below 1/4 in both coordinates (logit
        // and scaled slope) is taken as it is: the log-likelihood is then
        // within its quadratic region, where Newton's step ascends, and the
        // objective (one more pass with exponentials) is formed only to
        // check larger steps.
        double t = 1.0, an = a, sn = s, Ln = L;
        bool moved = false;
        if (std::fabs(da) < 0.25 && std::fabs(ds) < 0.25) {
            an = a + da;
            an = an > cap ? cap : (an < -cap ? -cap : an);
            sn = s + ds;
            const double change = std::fabs(an - a) + std::fabs(sn - s);
            a = an;
            s = sn;
            L = std::numeric_limits<double>::quiet_NaN();
            if (change < tol) {
                status = loclogit_ok;
                break;
            }
            continue;
        }
        if (!std::isfinite(L)) L = objective(n, k, dd, y, a, s, pen);
        for (int half = 0; half < 40; ++half) {
            an = a + t * da;
            an = an > cap ? cap : (an < -cap ? -cap : an);
            sn = s + t * ds;
            Ln = objective(n, k, dd, y, an, sn, pen);
            if (Ln >= L - 1e-13 * (std::fabs(L) + S0)) {
                moved = true;
                break;
            }
            t *= 0.5;
        }
        if (!moved) {
            // No ascent along the Newton direction to rounding: at the optimum.
            status = loclogit_ok;
            break;
        }
        const double change = std::fabs(an - a) + std::fabs(sn - s);
        a = an;
        s = sn;
        L = Ln;
        if (change < tol) {
            status = loclogit_ok;
            break;
        }
    }
    if (!std::isfinite(a) || !std::isfinite(s)) return out;
    if (status == loclogit_ok && std::fabs(a) >= cap) status = loclogit_capped;
    out.a = a;
    out.s = s;
    out.status = status;
    if (std::isfinite(dself)) {
        // d eta(t) / d y_self = e1' H^{-1} k_self (1, dself)', with H the
        // negative Hessian at the optimum (that of the last Newton pass,
        // within tol of it); on the probability scale times p (1 - p) at t.
        // With the logit on its bound the fit at t does not move with y:
        // influence 0.
        const double Hc = Hbb;
        const double det = Haa * Hc - Hab * Hab;
        const double pa = expit(a);
        out.hat = (std::fabs(a) >= cap || !(det > 0.0)) ? 0.0
                  : pa * (1.0 - pa) * kself * (Hc - Hab * dself) / det;
    }
    return out;
}

// The points are fitted in the order of t, in blocks of kBlock consecutive
// points: the first point of a block starts from the logit of its local
// mean (or the caller's start), each following one from the line of the
// point before it, carried to its own centre (a + s (t_j - t_prev) / h, s)
// when that lies within a bandwidth.  Neighbouring points have nearly the
// same local line, so Newton's method starts inside its quadratic region
// and needs a pass or two less than from the local mean.  The blocks are
// the same for any number of threads, and so are the results.
constexpr int kBlock = 32;

// The problem of one call: the arguments of loclogit() and the scratch.
struct Job {
    int n, m;
    const double *u, *y, *w, *t;
    double h, hinv, lambda, cap, tol;
    int maxit;
    bool leave, given;
    const int *ord;
    std::size_t col;
    double *kbuf, *dbuf, *ybuf;
    double *eta, *slope, *hat;
    int *status;
};

// The fits at the points of block blk in thread tid's scratch.
SPARSEINDEX_ALWAYS_INLINE inline void fit_block(const Job &J, int blk, int tid)
{
    const int nn = J.n, nm = J.m;
    const double *u = J.u, *y = J.y, *w = J.w, *t = J.t;
    const double hh = J.h, hinv = J.hinv;
    const bool leave = J.leave, given = J.given;
    const int *ord = J.ord;
    const std::size_t col = J.col;
    double *kbuf = J.kbuf, *dbuf = J.dbuf, *ybuf = J.ybuf;
    double *eta = J.eta, *slope = J.slope, *hat = J.hat;
    int *status = J.status;
    double *k = kbuf + col * tid;
    double *dd = dbuf + col * tid;
    double *yc = ybuf + col * tid;
    const int first = blk * kBlock;
    const int last = first + kBlock < nm ? first + kBlock : nm;
    double prev_t = 0.0, prev_a = 0.0, prev_s = 0.0;
    bool chain = false;
    for (int q = first; q < last; ++q) {
        const int j = ord[q];
        const double tj = t[j];
        // The nearest observation that counts (positive weight, and not
        // the point's own when it is left out) scales the kernel.
        const int skip = leave ? j : -1;
        const double inf = std::numeric_limits<double>::infinity();
        double dmin = inf;
        LOCLOGIT_SIMD_MIN
        for (int i = 0; i < nn; ++i) {
            const double di = (u[i] - tj) * hinv;
            dd[i] = di;
            const double d2 = (w[i] > 0 && i != skip) ? di * di : inf;
            dmin = d2 < dmin ? d2 : dmin;
        }
        // The exponent is at most 0 for every observation that counts;
        // it is clamped there for the others (weight 0, or left out),
        // which may lie nearer, so that their terms are exactly 0.
        LOCLOGIT_SIMD
        for (int i = 0; i < nn; ++i) {
            double x = -0.5 * (dd[i] * dd[i] - dmin);
            x = x < 0.0 ? x : 0.0;
            k[i] = w[i] * sparseindex::engine::kernel_exp(x);
        }
        if (leave) k[j] = 0.0;
        double kself = 0.0, dself = std::numeric_limits<double>::quiet_NaN();
        if (!leave && nm == nn) {
            kself = k[j];
            dself = dd[j];
        }
        // Only the observations whose kernel term exceeds 1e-17 of the
        // largest enter the Newton passes: the others move every sum by
        // less than its rounding.
        double kmax = 0.0;
        LOCLOGIT_SIMD_MAX
        for (int i = 0; i < nn; ++i) kmax = k[i] > kmax ? k[i] : kmax;
        const double cut = 1e-17 * kmax;
        int ne = 0;
        for (int i = 0; i < nn; ++i) {
            if (k[i] > cut) {
                k[ne] = k[i];
                dd[ne] = dd[i];
                yc[ne] = y[i];
                ++ne;
            }
        }
        bool start = false;
        double a0 = 0.0, s0 = 0.0;
        if (given && std::isfinite(eta[j]) && std::isfinite(slope[j])) {
            start = true;
            a0 = eta[j];
            s0 = slope[j] * hh;
        } else if (chain && tj - prev_t <= hh) {
            start = true;
            a0 = prev_a + prev_s * (tj - prev_t) / hh;
            s0 = prev_s;
        }
        PointFit f = fit_point(ne, k, dd, yc, J.lambda, J.cap, J.maxit, J.tol,
                               start, a0, s0, kself, dself);
        eta[j] = f.a;
        slope[j] = f.s / hh;
        hat[j] = f.hat;
        status[j] = f.status;
        chain = std::isfinite(f.a) && std::isfinite(f.s);
        if (chain) {
            prev_t = tj;
            prev_a = f.a;
            prev_s = f.s;
        }
    }
}

int block_count(const Job &J) { return (J.m + kBlock - 1) / kBlock; }

void fit_blocks_plain(const Job &J, int nt)
{
    const int nb = block_count(J);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
#endif
    for (int blk = 0; blk < nb; ++blk) {
        int tid = 0;
#ifdef _OPENMP
        tid = omp_get_thread_num();
#endif
        fit_block(J, blk, tid);
    }
}

// On x86-64 processors with AVX2 and FMA the same code four lanes at a
// time (the exponentials of the kernel and of the probabilities are most
// of the work), as the exact engine computes its kernel; the choice is
// made once per process, so every call and every thread count on one
// machine gives the same values.
#if SPARSEINDEX_HAVE_WIDE_KERNEL
__attribute__((target("avx2,fma"))) void fit_blocks_wide(const Job &J, int nt)
{
    const int nb = block_count(J);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
#endif
    for (int blk = 0; blk < nb; ++blk) {
        int tid = 0;
#ifdef _OPENMP
        tid = omp_get_thread_num();
#endif
        fit_block(J, blk, tid);
    }
}

bool wide_available()
{
    static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return ok;
}
#endif

} // namespace

extern "C" {

void loclogit(const int *n, const double *u, const double *y, const double *w,
              const double *h, const int *m, const double *t, const int *loo,
              const double *lambda, const double *logit_max, const int *maxit,
              const double *tol, const int *warm, const int *threads,
              double *eta, double *slope, double *hat, int *status)
{
    Job J;
    J.n = *n;
    J.m = *m;
    J.u = u; J.y = y; J.w = w; J.t = t;
    J.h = *h;
    J.hinv = 1.0 / *h;
    J.lambda = *lambda;
    J.cap = *logit_max;
    J.tol = *tol;
    J.maxit = *maxit;
    J.leave = *loo != 0 && J.m == J.n;
    J.given = *warm != 0;
    J.eta = eta; J.slope = slope; J.hat = hat; J.status = status;
    int nt = *threads > 0 ? *threads : 1;
    const int nb = block_count(J);
    if (nt > nb) nt = nb > 0 ? nb : 1;
    // The n x T tile of kernel columns, scaled distances and responses, one
    // column of each per thread.
    J.col = static_cast<std::size_t>(J.n > 0 ? J.n : 1);
    J.kbuf = reinterpret_cast<double *>(R_alloc(J.col * nt, sizeof(double)));
    J.dbuf = reinterpret_cast<double *>(R_alloc(J.col * nt, sizeof(double)));
    J.ybuf = reinterpret_cast<double *>(R_alloc(J.col * nt, sizeof(double)));
    // The points in increasing order of t (ties in their given order).
    int *ord = reinterpret_cast<int *>(R_alloc(J.m > 0 ? J.m : 1, sizeof(int)));
    for (int j = 0; j < J.m; ++j) ord[j] = j;
    std::stable_sort(ord, ord + J.m, [t](int a, int b) { return t[a] < t[b]; });
    J.ord = ord;
#if SPARSEINDEX_HAVE_WIDE_KERNEL
    if (wide_available()) {
        fit_blocks_wide(J, nt);
        return;
    }
#endif
    fit_blocks_plain(J, nt);
}

} // extern "C"
