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
// its rounding.  A linear-cost form cannot carry the per-point
// probabilities expit(a_t + b_t d_i), which differ for every pair (i, t);
// it would instead make a fixed number of reweighting rounds, each a linear
// smoother: with working weights v_i = p_i (1 - p_i) and working responses
// z_i = eta_i + (y_i - p_i) / v_i taken from the previous round's fit at the
// observations, the local weighted least-squares line of z needs only the
// kernel sums sum_i K(u_i - t) w_i v_i {1, d_i, d_i^2} and
// sum_i K w_i v_i z_i {1, d_i}, which a one-dimensional fast Gauss transform
// gives in O(n + m).
#include "loclogit.h"
#include "../engine/kexp.h"

#include <cmath>
#include <limits>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// log(1 + exp(x)) without overflow.
inline double log1pexp(double x)
{
    return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
}

inline double expit(double x)
{
    if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

// The same without branches, for the loops of the Newton passes: exp(-|x|)
// by the kernel's exponential (within an ulp of exp()), which the compiler
// evaluates several lanes at a time.
inline double expit_wide(double x)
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

// The penalised local log-likelihood at (a, s), s = b h the scaled slope,
// dd_i = d_i / h.
double objective(int n, const double *k, const double *dd, const double *y,
                 double a, double s, double pen)
{
    double L = 0.0;
    for (int i = 0; i < n; ++i) {
        if (k[i] == 0.0) continue;
        const double eta = a + s * dd[i];
        L += k[i] * (y[i] * eta - log1pexp(eta));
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
PointFit fit_point(int n, const double *k, const double *dd, const double *y,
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
    double L = objective(n, k, dd, y, a, s, pen);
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

} // namespace

extern "C" {

void loclogit(const int *n, const double *u, const double *y, const double *w,
              const double *h, const int *m, const double *t, const int *loo,
              const double *lambda, const double *logit_max, const int *maxit,
              const double *tol, const int *warm, const int *threads,
              double *eta, double *slope, double *hat, int *status)
{
    const int nn = *n, nm = *m;
    const bool leave = *loo != 0 && nm == nn;
    const double hh = *h;
    int nt = *threads > 0 ? *threads : 1;
    if (nt > nm) nt = nm > 0 ? nm : 1;
    // The n x T tile of kernel columns and scaled distances, one column of
    // each per thread.
    const std::size_t col = static_cast<std::size_t>(nn > 0 ? nn : 1);
    double *kbuf = reinterpret_cast<double *>(R_alloc(col * nt, sizeof(double)));
    double *dbuf = reinterpret_cast<double *>(R_alloc(col * nt, sizeof(double)));
    double *ybuf = reinterpret_cast<double *>(R_alloc(col * nt, sizeof(double)));
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 16)
#endif
    for (int j = 0; j < nm; ++j) {
        int tid = 0;
#ifdef _OPENMP
        tid = omp_get_thread_num();
#endif
        double *k = kbuf + col * tid;
        double *dd = dbuf + col * tid;
        double *yc = ybuf + col * tid;
        const double tj = t[j];
        double dmin = std::numeric_limits<double>::infinity();
        for (int i = 0; i < nn; ++i) {
            dd[i] = (u[i] - tj) / hh;
            const bool in = w[i] > 0 && !(leave && i == j);
            if (in && dd[i] * dd[i] < dmin) dmin = dd[i] * dd[i];
        }
        for (int i = 0; i < nn; ++i) {
            const bool in = w[i] > 0 && !(leave && i == j);
            const double e = sparseindex::engine::kernel_exp(-0.5 * (dd[i] * dd[i] - dmin));
            k[i] = in ? w[i] * e : 0.0;
        }
        double kself = 0.0, dself = std::numeric_limits<double>::quiet_NaN();
        if (!leave && nm == nn) {
            kself = k[j];
            dself = dd[j];
        }
        // Only the observations whose kernel term exceeds 1e-17 of the
        // largest enter the Newton passes: the others move every sum by
        // less than its rounding.
        double kmax = 0.0;
        for (int i = 0; i < nn; ++i) if (k[i] > kmax) kmax = k[i];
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
        PointFit f = fit_point(ne, k, dd, yc, *lambda, *logit_max, *maxit, *tol,
                               *warm != 0, eta[j], slope[j] * hh, kself, dself);
        eta[j] = f.a;
        slope[j] = f.s / hh;
        hat[j] = f.hat;
        status[j] = f.status;
    }
}

} // extern "C"
