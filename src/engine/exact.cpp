// The exact fitting engine: every kernel sum of a step, and the link at new
// points, summed term by term in a fixed order.
//
// A step (si_exact_step) forms the n x n kernel K once, K_ij =
// exp(-0.5/(h h) (u_i - u_j)^2) with the diagonal set to the selfweight
// flag (each pair evaluated once and mirrored, as the library's uniweight
// does), and then:
//   1. at every fit centre j, three passes down column j: the weight total
//      S0_j = sum_i w_i K_ij and the weighted means xbar_j of d_ij = u_i - u_j
//      and ybar_j of y; the sums Sxx and Sxy centred at those means (never
//      raw moments); the line a_j, b_j exactly as the library's uniwlse /
//      unilasso fit it on the normalised weights w_i K_ij / S0_j; and the
//      local residual sum of squares sum_i w_i K_ij (y_i - a_j - bf_j d_ij)^2
//      / S0_j, formed from the residuals themselves;
//   2. with normal = TRUE, the kernel transforms (Kv)_i, (Ks)_i,
//      (K(s o (a - yc)))_i and Z_i = (K(v o Xc))_i, i.e. one symmetric
//      matrix product K V with V = [v, s, s o (a - yc), v o Xc] (n x (p+3)),
//      each row of the product summed over j in ascending order;
//   3. G and c from these by O(n p^2) products (see engine.h for the
//      derivation).
// Threads share out the output entries (columns in 1, rows in 2), never the
// terms of one sum, so the results are the same bit for bit for any number
// of threads.  Memory: 8 n^2 bytes for K plus O(n p); the R side refuses a
// call whose K would not fit (getOption("sparseindex.exact_max_bytes")).
//
// The link (si_exact_link) needs no matrix: at every point t the kernel
// weights w_i exp(-0.5/(h h) (u_i - t)^2) are formed once into a buffer of
// the thread, and the line is fitted from them in the library's order.
#include "engine.h"

#include <cstring>

using namespace sparseindex::engine;

namespace {

inline std::size_t idx(int i, int j, int n)
{
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(n) * static_cast<std::size_t>(j);
}

// K: lower triangle computed (one exp per pair), then mirrored block by
// block; the diagonal is the selfweight flag.  FALSE when interrupted.
bool fill_kernel(int n, const double *u, double h, bool self, int threads,
                 double *K, Interrupt &intr)
{
    const double kappa = -0.5 / (h * h);
    const int bs = block_size(static_cast<std::size_t>(n) * 2, threads);
    for (int j0 = 0; j0 < n; j0 += bs) {
        const int j1 = j0 + bs < n ? j0 + bs : n;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 8)
#endif
        for (int j = j0; j < j1; ++j) {
            const double uj = u[j];
            double *col = K + idx(0, j, n);
            for (int i = j + 1; i < n; ++i) {
                const double d = u[i] - uj;
                col[i] = std::exp(d * d * kappa);
            }
            col[j] = self ? 1.0 : 0.0;
        }
        if (intr.poll()) return false;
    }
    // Upper triangle from the lower one, in tiles of 64 x 64.
    const int tile = 64;
    const int ntile = (n + tile - 1) / tile;
    const int tb = block_size(static_cast<std::size_t>(n) * tile, threads) / tile + 1;
    for (int t0 = 0; t0 < ntile; t0 += tb) {
        const int t1 = t0 + tb < ntile ? t0 + tb : ntile;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
#endif
        for (int tj = t0; tj < t1; ++tj) {          // tile column of the upper part
            const int jlo = tj * tile, jhi = jlo + tile < n ? jlo + tile : n;
            for (int ti = 0; ti <= tj; ++ti) {
                const int ilo = ti * tile, ihi = ilo + tile < n ? ilo + tile : n;
                for (int j = jlo; j < jhi; ++j)
                    for (int i = ilo; i < ihi && i < j; ++i)
                        K[idx(i, j, n)] = K[idx(j, i, n)];
            }
        }
        if (intr.poll()) return false;
    }
    return true;
}

// The line of the fit centred at one point from its kernel weights kw (w_i
// K_i) and offsets d_i = u_i - centre, as the library's uniwlse / unilasso
// compute it on kw normalised to sum 1.  Also returns S0 and the means.
struct Fit {
    double a, b, S0, xbar, ybar;
};

Fit fit_line(int n, const double *kw, const double *u, double centre,
             const double *y, bool lasso, double level)
{
    Fit f;
    double S0 = 0.0;
    for (int i = 0; i < n; ++i) S0 += kw[i];
    f.S0 = S0;
    // The normalised weights of the library's column scaling: W_i = kw_i / S0.
    const double inv = 1.0 / S0;
    double S = 0.0, sd = 0.0, sy = 0.0;
    for (int i = 0; i < n; ++i) {
        const double Wi = kw[i] * inv;
        S += Wi;
        sd += (u[i] - centre) * Wi;
        sy += y[i] * Wi;
    }
    const double xbar = sd / S, ybar = sy / S;
    f.xbar = xbar;
    f.ybar = ybar;
    if (lasso && level < 0) {
        f.a = f.b = 0.0;
        return f;
    }
    double sxx = 0.0, sxy = 0.0;
    for (int i = 0; i < n; ++i) {
        const double Wi = kw[i] * inv;
        const double dc = (u[i] - centre) - xbar;
        sxx += (dc * dc) * Wi;
        sxy += (dc * (y[i] - ybar)) * Wi;
    }
    double b;
    if (!lasso) b = sxy / sxx;
    else if (std::fabs(sxy) <= level) b = 0.0;
    else b = sxy * (1.0 - level / std::fabs(sxy)) / sxx;
    f.b = b;
    f.a = R_finite(b) ? ybar - xbar * b : ybar;
    return f;
}

} // namespace

extern "C" {

SEXP si_exact_step(SEXP u_, SEXP y_, SEXP X_, SEXP w_, SEXP h_, SEXP level_,
                   SEXP self_, SEXP normal_, SEXP threads_)
{
    const StepArgs A = step_args(u_, y_, X_, w_, h_, level_, self_, normal_, threads_);
    const int n = A.n, p = A.p, nt = A.threads;
    StepOut out = step_out(n, p, A.normal);
    Interrupt intr;

    double *K = transient<double>(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), false);
    if (!fill_kernel(n, A.u, A.h, A.self, nt, K, intr)) {
        UNPROTECT(out.nprot);
        return interrupted_marker();
    }

    // 1. The local lines, column by column.
    double *S0 = transient<double>(n), *ybar = transient<double>(n);
    double *rssj = transient<double>(n);
    double *kwbuf = transient<double>(static_cast<std::size_t>(n) * nt);
    const int bs1 = block_size(static_cast<std::size_t>(n) * 4, nt);
    for (int j0 = 0; j0 < n; j0 += bs1) {
        const int j1 = j0 + bs1 < n ? j0 + bs1 : n;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
        for (int j = j0; j < j1; ++j) {
#ifdef _OPENMP
            double *kw = kwbuf + static_cast<std::size_t>(n) * omp_get_thread_num();
#else
            double *kw = kwbuf;
#endif
            const double *col = K + idx(0, j, n);
            for (int i = 0; i < n; ++i) kw[i] = A.w[i] * col[i];
            const Fit f = fit_line(n, kw, A.u, A.u[j], A.y, A.lasso, A.level);
            out.a[j] = f.a;
            out.b[j] = f.b;
            S0[j] = f.S0;
            ybar[j] = f.ybar;
            double r = 0.0;
            if (A.w[j] != 0.0) {
                const double bf = R_finite(f.b) ? f.b : 0.0;
                const double inv = 1.0 / f.S0;
                for (int i = 0; i < n; ++i) {
                    const double e = A.y[i] - f.a - bf * (A.u[i] - A.u[j]);
                    r += (kw[i] * inv) * (e * e);
                }
            }
            rssj[j] = r;
        }
        if (intr.poll()) { UNPROTECT(out.nprot); return interrupted_marker(); }
    }
    double rss = 0.0, sumb = 0.0;
    for (int j = 0; j < n; ++j) {
        if (A.w[j] == 0.0) continue;
        rss += A.w[j] * rssj[j];
        if (R_finite(out.b[j])) sumb += A.w[j] * std::fabs(out.b[j]);
    }
    set_scalar(out.list, 2, rss);
    set_scalar(out.list, 3, sumb);

    if (A.normal && p >= 1) {
        // 2. The transforms K V, V = [v, s, s o (a - yc), v o Xc].
        const double yc = weighted_mean(n, A.y, A.w);
        const int m = p + 3;
        double *Xc = transient<double>(static_cast<std::size_t>(n) * p);
        centre_columns(n, p, A.X, A.w, Xc);
        double *v = transient<double>(n), *s = transient<double>(n);
        double *yt = transient<double>(n), *e = transient<double>(n);
        double *V = transient<double>(static_cast<std::size_t>(n) * m);   // row-major
        for (int j = 0; j < n; ++j) {
            yt[j] = A.y[j] - yc;
            const double bf = R_finite(out.b[j]) ? out.b[j] : 0.0;
            if (bf != 0.0 && A.w[j] != 0.0) {
                v[j] = A.w[j] * bf * bf / S0[j];
                s[j] = A.w[j] * bf / S0[j];
                e[j] = S0[j] * (ybar[j] - out.a[j]);
            }
            double *row = V + static_cast<std::size_t>(m) * j;
            row[0] = v[j];
            row[1] = s[j];
            row[2] = s[j] != 0.0 ? s[j] * (out.a[j] - yc) : 0.0;
            for (int k = 0; k < p; ++k) row[3 + k] = v[j] != 0.0 ? v[j] * Xc[idx(j, k, n)] : 0.0;
        }
        double *KV = transient<double>(static_cast<std::size_t>(n) * m);  // row-major
        // Each thread sums a row into its own buffer (whole cache lines apart).
        const std::size_t astride = (static_cast<std::size_t>(m) + 7) / 8 * 8 + 8;
        double *abuf = transient<double>(astride * nt, false);
        const int bs2 = block_size(static_cast<std::size_t>(n) * m, nt);
        for (int i0 = 0; i0 < n; i0 += bs2) {
            const int i1 = i0 + bs2 < n ? i0 + bs2 : n;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
            for (int i = i0; i < i1; ++i) {
                const double *col = K + idx(0, i, n);  // row i of K, by symmetry
#ifdef _OPENMP
                double *acc = abuf + astride * omp_get_thread_num();
#else
                double *acc = abuf;
#endif
                for (int k = 0; k < m; ++k) acc[k] = 0.0;
                for (int j = 0; j < n; ++j) {
                    const double kij = col[j];
                    if (kij == 0.0) continue;
                    const double *row = V + static_cast<std::size_t>(m) * j;
                    if (row[0] == 0.0 && row[1] == 0.0) continue;  // a fit with a zero slope adds nothing
                    for (int k = 0; k < m; ++k) acc[k] += kij * row[k];
                }
                double *dst = KV + static_cast<std::size_t>(m) * i;
                for (int k = 0; k < m; ++k) dst[k] = acc[k];
            }
            if (intr.poll()) { UNPROTECT(out.nprot); return interrupted_marker(); }
        }
        // 3. G and c.
        assemble_normal(n, p, Xc, A.w, v, s, yt, KV, S0, e, out.G, out.c);
    } else if (A.normal) {
        // p = 0: empty G and c.
    }
    UNPROTECT(out.nprot);
    return out.list;
}

// The local linear smoother of y on u with prior weights w at the points t,
// as the library's uniloclin fits it (every point its own line), and with
// extrapolate TRUE the end lines of uniloclin_exp beyond the range of u.
SEXP si_exact_link(SEXP u_, SEXP y_, SEXP w_, SEXP h_, SEXP t_, SEXP extrapolate_,
                   SEXP threads_)
{
    const int n = Rf_length(u_), m = Rf_length(t_);
    const double *u = REAL(u_), *y = REAL(y_), *w = REAL(w_), *t = REAL(t_);
    const double h = Rf_asReal(h_);
    const bool extrapolate = Rf_asLogical(extrapolate_) == 1;
    const int nt = thread_count(threads_);
    double *level, *slope;
    SEXP out = PROTECT(link_out(m, &level, &slope));
    if (m == 0 || n == 0) {
        for (int i = 0; i < m; ++i) level[i] = slope[i] = R_NaN;
        UNPROTECT(1);
        return out;
    }
    Interrupt intr;
    const double kappa = (-0.5 / h) / h;
    double lo, hi;
    range_ends(n, u, &lo, &hi);
    const double mid = (lo + hi) * 0.5;
    double *kwbuf = transient<double>(static_cast<std::size_t>(n) * nt);
    // Evaluation points: t, then the two ends (for the points beyond them).
    auto fit_at = [&](double x0, double *kw, double *a, double *b) {
        for (int i = 0; i < n; ++i) {
            const double d = u[i] - x0;
            kw[i] = std::exp(d * d * kappa) * w[i];
        }
        const Fit f = fit_line(n, kw, u, x0, y, false, -1.0);
        *a = f.a;
        *b = f.b;
    };
    double end_a[2], end_b[2];
    fit_at(lo, kwbuf, end_a, end_b);
    fit_at(hi, kwbuf, end_a + 1, end_b + 1);
    const int bs = block_size(static_cast<std::size_t>(n) * 4, nt);
    for (int i0 = 0; i0 < m; i0 += bs) {
        const int i1 = i0 + bs < m ? i0 + bs : m;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
        for (int i = i0; i < i1; ++i) {
            const double x0 = t[i];
            if (extrapolate && (x0 < lo || x0 > hi)) {
                const int e = x0 <= mid ? 0 : 1;
                const double end = e == 0 ? lo : hi;
                level[i] = (x0 - end) * end_b[e] + end_a[e];
                slope[i] = end_b[e];
            } else {
#ifdef _OPENMP
                double *kw = kwbuf + static_cast<std::size_t>(n) * omp_get_thread_num();
#else
                double *kw = kwbuf;
#endif
                fit_at(x0, kw, level + i, slope + i);
            }
        }
        if (intr.poll()) { UNPROTECT(1); return interrupted_marker(); }
    }
    UNPROTECT(1);
    return out;
}

// TRUE when the library was built with OpenMP (threads other than one
// are then used).
SEXP si_has_openmp(void)
{
#ifdef _OPENMP
    return Rf_ScalarLogical(1);
#else
    return Rf_ScalarLogical(0);
#endif
}

} // extern "C"
