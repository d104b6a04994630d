// What the two fitting engines (the exact one in this folder, the fast one
// in ../fast) share: the argument unpacking of their .Call entries, the
// local line from its weighted sums, the assembly of the normal equations
// from one-dimensional kernel sums, the thread count, and the polling of a
// user interrupt from compiled loops.
//
// Notation (both engines).  Observation i has index u_i, response y_i,
// predictors x_i (row i of X) and prior weight w_i.  The local fit centred
// at j weighs i by w_i K_ij, K_ij = exp(-(u_i - u_j)^2 / (2 h^2)) for i != j
// and K_jj = selfweight (1 or 0).  With d_ij = u_i - u_j its sums are
//   S0_j = sum_i w_i K_ij,        S1_j = sum_i w_i K_ij d_ij,
//   S2_j = sum_i w_i K_ij d_ij^2, T0_j = sum_i w_i K_ij (y_i - yc),
//   T1_j = sum_i w_i K_ij d_ij (y_i - yc), Q_j = sum_i w_i K_ij (y_i - yc)^2,
// with yc a centre of y.  The local line (level a_j at u_j, slope b_j) is
// the line fit of the library's uniwlse / unilasso on the normalised
// weights W_ij = w_i K_ij / S0_j:
//   xbar = S1/S0, ybar = yc + T0/S0,
//   Sxx = S2/S0 - xbar^2, Sxy = T1/S0 - xbar T0/S0,
//   b = Sxy / Sxx (least squares), or soft(Sxy, level) / Sxx (lasso-shrunk),
//   a = ybar - xbar b (ybar where b is not finite).
//
// Normal equations of the index step.  With bf_j the slope where finite
// (else 0), v_j = w_j bf_j^2 / S0_j and s_j = w_j bf_j / S0_j,
//   G = sum_j sum_i w_i K_ij v_j (x_i - x_j)(x_i - x_j)'
//     = X' diag(w o Kv + v o S0) X - X' diag(w) Z - (X' diag(w) Z)',
//     Z = K (v o X)                         (p kernel transforms),
//   c = sum_j sum_i w_i K_ij s_j (y_i - a_j)(x_i - x_j)
//     = X' [w o (y o Ks - K(s o a))] - X' [s o e],
//     e_j = sum_i w_i K_ij (y_i - a_j) = S0_j (ybar_j - a_j),
// where (Kv)_i = sum_j K_ij v_j (K is symmetric), o is the elementwise
// product.  The pairs i = j add nothing (x_i - x_j = 0), so any diagonal of
// K gives the same G and c as long as the same K enters every term.  G and
// c do not change when a constant row is added to X or a constant to y and
// a together, so X is centred at its weighted column means and y and a at
// yc before the sums: the expanded form then cancels only as much as the
// spread of x along the index exceeds h.
#ifndef SPARSEINDEX_ENGINE_ENGINE_H
#define SPARSEINDEX_ENGINE_ENGINE_H

#ifndef USE_FC_LEN_T
#define USE_FC_LEN_T
#endif
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif

#include <R.h>
#include <Rinternals.h>
#include <R_ext/BLAS.h>

#include <chrono>
#include <cmath>
#include <cstddef>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace sparseindex {
namespace engine {
namespace {

// Scratch from R's transient allocator: released when the .Call returns,
// also when it ends by an error, so nothing can leak.  Zero-filled.
// Zero-filled unless `fill` is false (for arrays written whole before use).
template <class T>
T *transient(std::size_t count, bool fill = true)
{
    if (count == 0) count = 1;
    T *p = reinterpret_cast<T *>(R_alloc(count, sizeof(T)));
    if (fill) for (std::size_t k = 0; k < count; ++k) p[k] = T(0);
    return p;
}

inline int thread_count(SEXP threads)
{
    int k = Rf_asInteger(threads);
    if (k == NA_INTEGER || k < 1) k = 1;
#ifndef _OPENMP
    k = 1;
#endif
    return k;
}

// A user interrupt is looked for at most every `period` seconds, from the
// master thread and outside any parallel region.  R_CheckUserInterrupt is
// run inside R_ToplevelExec, so that the jump R makes for an interrupt ends
// there and never crosses these frames; the caller then stops its loops,
// its scratch (R_alloc) is released as the .Call returns, and the R side
// signals the interrupt (si_interrupt) on the marker the entry returns.
inline void check_interrupt_fn(void *) { R_CheckUserInterrupt(); }

class Interrupt {
public:
    explicit Interrupt(double period = 0.05)
        : period_(period), last_(std::chrono::steady_clock::now()) {}
    // TRUE once the user has interrupted; polls when the period has passed.
    bool poll()
    {
        if (hit_) return true;
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - last_).count() >= period_) {
            last_ = now;
            if (!R_ToplevelExec(check_interrupt_fn, nullptr)) hit_ = true;
        }
        return hit_;
    }

private:
    double period_;
    std::chrono::steady_clock::time_point last_;
    bool hit_ = false;
};

// The value an entry returns when it was interrupted: the R side turns it
// into an interrupt condition.
// (A vector of its own: Rf_ScalarLogical returns R's shared TRUE, which
// must never carry an attribute.)
inline SEXP interrupted_marker()
{
    SEXP out = PROTECT(Rf_allocVector(LGLSXP, 1));
    LOGICAL(out)[0] = 1;
    SEXP flag = PROTECT(Rf_allocVector(LGLSXP, 1));
    LOGICAL(flag)[0] = 1;
    Rf_setAttrib(out, Rf_install("interrupted"), flag);
    UNPROTECT(2);
    return out;
}

// Blocks of output entries of about `work` elementary operations each, so
// that a block takes a few milliseconds and interrupts are seen promptly.
inline int block_size(std::size_t per_entry, int threads, std::size_t work = 1u << 22)
{
    if (per_entry == 0) per_entry = 1;
    std::size_t b = work * static_cast<std::size_t>(threads) / per_entry;
    if (b < static_cast<std::size_t>(threads)) b = threads;
    if (b > (1u << 20)) b = 1u << 20;
    return static_cast<int>(b);
}

// The pieces of a step that both engines share, each written once here:
// the slope and level of a local line from its centred sums, what the fit
// centred at j gives the normal equations (v_j, s_j, e_j), the weights of
// c and of the diagonal term of G at each observation, and the criterion's
// sums.  Each engine forms its kernel sums its own way (term by term, or by
// the transform) and in its own order (by observation, or sorted), and
// calls these on them; the arithmetic of each is the same in both.

// The slope of a local line from its centred sums Sxx and Sxy on normalised
// weights: least squares, or with `lasso` the slope of the lasso on one
// predictor at `level`, soft(Sxy, level) / Sxx.
inline double line_slope(double sxx, double sxy, bool lasso, double level)
{
    if (!lasso) return sxy / sxx;
    if (std::fabs(sxy) <= level) return 0.0;
    return sxy * (1.0 - level / std::fabs(sxy)) / sxx;
}

// The level of the line at its centre: ybar - xbar b, or ybar where the
// slope is not finite (no spread).
inline double line_level(double ybar, double xbar, double b)
{
    return R_finite(b) ? ybar - xbar * b : ybar;
}

// What the fit centred at j (weight wj, slope b, weight total S0, local
// mean ybar, level a) gives the normal equations: v_j = w_j bf^2 / S0_j,
// s_j = w_j bf / S0_j and e_j = S0_j (ybar_j - a_j), plus `extra` (the
// own term w_j (y_j - a_j) of a kernel whose diagonal is 1, when the fit
// left it out); all 0 where the slope is 0 or not finite, or w_j is 0.
struct IndexWeights {
    double v, s, e;
};
inline IndexWeights index_weights(double wj, double b, double S0, double ybar, double a)
{
    IndexWeights iw = {0.0, 0.0, 0.0};
    const double bf = R_finite(b) ? b : 0.0;
    if (bf != 0.0 && wj != 0.0) {
        iw.v = wj * bf * bf / S0;
        iw.s = wj * bf / S0;
        iw.e = S0 * (ybar - a);
    }
    return iw;
}
inline IndexWeights index_weights(double wj, double b, double S0, double ybar, double a,
                                  double extra)
{
    IndexWeights iw = {0.0, 0.0, 0.0};
    const double bf = R_finite(b) ? b : 0.0;
    if (bf != 0.0 && wj != 0.0) {
        iw.v = wj * bf * bf / S0;
        iw.s = wj * bf / S0;
        iw.e = S0 * (ybar - a) + extra;
    }
    return iw;
}

// The weights of c and of the diagonal term of G at observation i (the
// opening comment): r_i = w_i (yt_i (Ks)_i - (K(s o (a - yc)))_i) - s_i e_i
// and d_i = w_i (Kv)_i + v_i S0_i, the products with a zero factor left out
// (a zero weight times an infinite sum adds nothing).
inline void normal_weights(double wi, double yti, double kv, double ks, double ksa,
                           double si, double ei, double vi, double s0i, double *r, double *d)
{
    const double se = si != 0.0 ? si * ei : 0.0;
    *r = wi * (yti * ks - ksa) - se;
    const double vs0 = vi != 0.0 ? vi * s0i : 0.0;
    *d = wi * kv + vs0;
}

// The criterion's sums of a step: rss = sum_j w_j rss_j and sumb = sum_j
// w_j |b_j| over the finite slopes, in the order of the observations, the
// fits of weight 0 left out.
inline void criterion_sums(int n, const double *w, const double *rssj, const double *b,
                           double *rss, double *sumb)
{
    double r = 0.0, sb = 0.0;
    for (int j = 0; j < n; ++j) {
        if (w[j] == 0.0) continue;
        r += w[j] * rssj[j];
        if (R_finite(b[j])) sb += w[j] * std::fabs(b[j]);
    }
    *rss = r;
    *sumb = sb;
}

// The line of a local fit (see the opening comment).  An Sxx at or below
// `nospread` counts as no spread (0).  With `lasso`, a level below 0 gives
// a = b = 0, as the library's unilasso does.
struct Line {
    double a, b, ybar, xbar;
};

// From the weighted means xbar (of d) and tbar (of y - yc) and the centred
// Sxx and Sxy, all on weights normalised to sum 1.
inline Line line_from_moments(double xbar, double tbar, double sxx, double sxy,
                              double yc, bool lasso, double level,
                              double nospread = 0.0)
{
    Line ln;
    ln.xbar = xbar;
    ln.ybar = yc + tbar;
    if (lasso && level < 0) {
        ln.a = ln.b = 0.0;
        return ln;
    }
    if (!(sxx > nospread) && sxx == sxx) {
        // No spread: the library's line fit meets Sxx = Sxy = 0 here.
        sxx = 0.0;
        sxy = 0.0;
    }
    ln.b = line_slope(sxx, sxy, lasso, level);
    ln.a = line_level(ln.ybar, xbar, ln.b);
    return ln;
}

// Weighted column means of X and the weighted mean of y (sums in ascending
// order).
inline double weighted_mean(int n, const double *x, const double *w)
{
    double s = 0.0, sw = 0.0;
    for (int i = 0; i < n; ++i) { s += w[i] * x[i]; sw += w[i]; }
    return sw > 0 ? s / sw : 0.0;
}

// X - its weighted column means, into Xc (n x p).
inline void centre_columns(int n, int p, const double *X, const double *w, double *Xc)
{
    for (int k = 0; k < p; ++k) {
        const double *col = X + static_cast<std::size_t>(n) * k;
        const double m = weighted_mean(n, col, w);
        double *out = Xc + static_cast<std::size_t>(n) * k;
        for (int i = 0; i < n; ++i) out[i] = col[i] - m;
    }
}

// The normal equations from the kernel sums (opening comment).  KV (n rows
// of m = p + 3, row by observation) holds (Kv)_i, (Ks)_i, (K(s o (a - yc)))_i
// and Z_i = (K(v o Xc))_i; S0 the weight totals of the fits with the same
// K, e_j = sum_i w_i K_ij (y_i - a_j), yt = y - yc.  Xc (the centred X) and
// KV are overwritten as scratch, so that no further n x p array is needed.
// G (p x p) and c (p) are written.  `scratch` holds normal_scratch(n, p)
// doubles (its contents on entry do not matter).
inline std::size_t normal_scratch(int n, int p)
{
    return 2 * static_cast<std::size_t>(n) + 2 * static_cast<std::size_t>(p) * p;
}

inline void assemble_normal(int n, int p, double *Xc, const double *w,
                            const double *v, const double *s, const double *yt,
                            double *KV, const double *S0, const double *e,
                            double *G, double *c, double *scratch)
{
    if (p < 1) return;
    if (n < 1) {
        for (int k = 0; k < p * p; ++k) G[k] = 0.0;
        for (int k = 0; k < p; ++k) c[k] = 0.0;
        return;
    }
    const std::size_t m = static_cast<std::size_t>(p) + 3;
    const int ldm = p + 3;
    double *r = scratch;                 // the weights of c
    double *d = scratch + n;             // the diagonal of the first term
    for (int i = 0; i < n; ++i) {
        double *row = KV + m * i;
        normal_weights(w[i], yt[i], row[0], row[1], row[2], s[i], e[i], v[i], S0[i], r + i, d + i);
        for (int k = 0; k < p; ++k) row[3 + k] *= w[i];  // diag(w) Z
    }
    double *A = scratch + 2 * static_cast<std::size_t>(n);
    double *B = A + static_cast<std::size_t>(p) * p;
    for (std::size_t k = 0; k < 2 * static_cast<std::size_t>(p) * p; ++k) A[k] = 0.0;
    const double one = 1.0, zero = 0.0;
    const int ione = 1;
    // c = Xc' r and B = Xc' diag(w) Z (Z read through its rows in KV).
    F77_CALL(dgemv)("T", &n, &p, &one, Xc, &n, r, &ione, &zero, c, &ione FCONE);
    F77_CALL(dgemm)("T", "T", &p, &p, &n, &one, Xc, &n, KV + 3, &ldm, &zero, B, &p
                    FCONE FCONE);
    // A = Xc' diag(d) Xc = (D^1/2 Xc)'(D^1/2 Xc), d >= 0; Xc is scaled in place.
    for (int i = 0; i < n; ++i) {
        const double sd = std::sqrt(d[i] > 0 ? d[i] : 0.0);
        for (int k = 0; k < p; ++k) Xc[i + static_cast<std::size_t>(n) * k] *= sd;
    }
    F77_CALL(dsyrk)("L", "T", &p, &n, &one, Xc, &n, &zero, A, &p FCONE FCONE);
    for (int l = 0; l < p; ++l)
        for (int k = l; k < p; ++k) {
            const double g = A[k + p * l] - B[k + p * l] - B[l + p * k];
            G[k + p * l] = g;
            G[l + p * k] = g;
        }
}

// The same with its scratch from R's transient allocator.
inline void assemble_normal(int n, int p, double *Xc, const double *w,
                            const double *v, const double *s, const double *yt,
                            double *KV, const double *S0, const double *e,
                            double *G, double *c)
{
    if (p < 1) return;
    assemble_normal(n, p, Xc, w, v, s, yt, KV, S0, e, G, c,
                    transient<double>(normal_scratch(n, p), false));
}

// Reads the common arguments of a step entry.
struct StepArgs {
    int n, p;
    const double *u, *y, *X, *w;
    double h;
    bool lasso;
    double level;
    bool self, normal;
    // The normal equations in their n-dimensional form (exact engine only,
    // `normal` = 2 from R): M (n x n) with G = Xc' M Xc, in place of G.
    bool lowrank;
    int threads;
};

inline StepArgs step_args(SEXP u, SEXP y, SEXP X, SEXP w, SEXP h, SEXP level,
                          SEXP selfweight, SEXP normal, SEXP threads)
{
    StepArgs a;
    a.n = Rf_length(u);
    a.u = REAL(u);
    a.y = REAL(y);
    a.w = REAL(w);
    a.X = REAL(X);
    a.p = a.n > 0 ? static_cast<int>(Rf_xlength(X) / a.n) : Rf_ncols(X);
    a.h = Rf_asReal(h);
    a.lasso = !Rf_isNull(level);
    a.level = a.lasso ? Rf_asReal(level) : -1.0;
    a.self = Rf_asInteger(selfweight) != 0;
    a.normal = Rf_asLogical(normal) == 1;
    a.lowrank = a.normal && Rf_asInteger(normal) == 2;
    a.threads = thread_count(threads);
    return a;
}

// The list(a, b, rss, sumb[, G, c]) of a step; with `lowrank` the fifth
// element is M (n x n, named "M") in place of G.
struct StepOut {
    SEXP list;
    double *a, *b, *G, *c;
    int nprot;
};

inline StepOut step_out(int n, int p, bool normal, bool lowrank = false)
{
    StepOut o;
    const int len = normal ? 6 : 4;
    o.list = PROTECT(Rf_allocVector(VECSXP, len));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, len));
    const char *nm[] = {"a", "b", "rss", "sumb", lowrank ? "M" : "G", "c"};
    for (int k = 0; k < len; ++k) SET_STRING_ELT(names, k, Rf_mkChar(nm[k]));
    Rf_setAttrib(o.list, R_NamesSymbol, names);
    SET_VECTOR_ELT(o.list, 0, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(o.list, 1, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(o.list, 2, Rf_allocVector(REALSXP, 1));
    SET_VECTOR_ELT(o.list, 3, Rf_allocVector(REALSXP, 1));
    o.a = REAL(VECTOR_ELT(o.list, 0));
    o.b = REAL(VECTOR_ELT(o.list, 1));
    o.G = o.c = nullptr;
    if (normal) {
        const int q = lowrank ? n : p;
        SET_VECTOR_ELT(o.list, 4, Rf_allocMatrix(REALSXP, q, q));
        SET_VECTOR_ELT(o.list, 5, Rf_allocVector(REALSXP, p));
        o.G = REAL(VECTOR_ELT(o.list, 4));
        o.c = REAL(VECTOR_ELT(o.list, 5));
    }
    o.nprot = 2;
    return o;
}

inline void set_scalar(SEXP list, int k, double v) { REAL(VECTOR_ELT(list, k))[0] = v; }

// The list(level, slope) of a link evaluation at m points.
inline SEXP link_out(int m, double **level, double **slope)
{
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("level"));
    SET_STRING_ELT(names, 1, Rf_mkChar("slope"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, m));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, m));
    *level = REAL(VECTOR_ELT(out, 0));
    *slope = REAL(VECTOR_ELT(out, 1));
    UNPROTECT(2);
    return out;
}

// Range ends of x by the rules of findmin / findmax (strict comparisons).
inline void range_ends(int n, const double *x, double *lo, double *hi)
{
    *lo = *hi = x[0];
    for (int k = 1; k < n; ++k) if (x[k] < *lo) *lo = x[k];
    for (int k = 1; k < n; ++k) if (x[k] > *hi) *hi = x[k];
}

} // namespace
} // namespace engine
} // namespace sparseindex

#endif // SPARSEINDEX_ENGINE_ENGINE_H
