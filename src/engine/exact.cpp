// The exact fitting engine: every kernel sum of a step, and the link at new
// points, summed term by term in a fixed order.
//
// A step (si_exact_step) forms the n x n kernel K once, K_ij =
// exp(-0.5/(h h) (u_i - u_j)^2) with the diagonal set to the selfweight
// flag (each pair evaluated once and mirrored, as the library's uniweight
// does; on processors with AVX2 and FMA the exponentials four at a time,
// see kernel_tile_column()), and then:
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
// The scratch of the calls of one fit is kept in a workspace (below).
//
// The link (si_exact_link) needs no matrix: at every point t the kernel
// weights w_i exp(-0.5/(h h) (u_i - t)^2) are formed once into a buffer of
// the thread, and the line is fitted from them in the library's order.
#include "engine.h"
#include "kexp.h"
#include "../lasso/factored.h"
#include "sparseindex.h"

#include <R_ext/Lapack.h>

#include <cstring>

using namespace sparseindex::engine;

namespace {

inline std::size_t idx(int i, int j, int n)
{
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(n) * static_cast<std::size_t>(j);
}

// Counts of doubles rounded up to whole cache lines (8 doubles), so that the
// pieces carved from one block each start on a line of their own.
inline std::size_t lines_of(std::size_t count) { return (count + 7) / 8 * 8; }

// ---- The workspace of a fit -------------------------------------------------
// A fit makes a few hundred engine calls on the same n observations.  Their
// scratch (the n x n kernel above all) is kept in one block from R_Calloc
// for the life of the fit, owned by an external pointer whose C finalizer
// frees it (also when the session ends), instead of being taken from R's
// heap in every call: no page faults on fresh memory in every call, and no
// garbage collections driven by 8 n^2 bytes a call.  The block grows when a
// call needs more (a larger n or more threads) and is reused as it is when
// it is large enough; si_exact_workspace_free() releases it at the end of
// the fit, after which the pointer is inert.  An inert pointer (also one
// read back from a saved object, whose address is NULL) and R's NULL both
// mean "no workspace": the scratch then comes from R_alloc, as for a call
// on its own.  An interrupt leaves the block owned by the pointer, so
// nothing leaks; it only marks the kernel in it as not formed.
//
// The block also remembers the index u and the bandwidth h its kernel (the
// first n^2 doubles) was formed at: a call at the same n, h and u, bit for
// bit, reuses it and only rewrites the diagonal (the selfweight of that
// call).  That happens at every warm start, where a fit begins at the
// direction where the previous one ended.
//
// The predictors are fixed for a fit, and so are the observation weights:
// the block keeps X centred at its weighted column means (Xc, which every
// step with normal equations needs), with the X and w it was made from.  A
// call whose X and w equal them bit for bit (a comparison, much cheaper than
// the centring's chains of additions) takes Xc from there; another X (a
// fold, a subsample sharing the workspace) is centred and kept in its place.
struct Workspace {
    double *buf;       // scratch, cap doubles
    std::size_t cap;
    double *ku;        // the index of the kernel held in buf, kucap doubles
    std::size_t kucap;
    int kn;            // its length; -1 when buf holds no kernel
    double kh;         // its bandwidth
    double *xbuf;      // X (xn x xp), w (xn) and Xc (xn x xp), xcap doubles
    std::size_t xcap;
    int xn, xp;        // -1 when xbuf holds no centred X
};

SEXP workspace_tag() { return Rf_install("sparseindex_exact_workspace"); }

Workspace *workspace_of(SEXP ws)
{
    if (TYPEOF(ws) != EXTPTRSXP || R_ExternalPtrTag(ws) != workspace_tag()) return nullptr;
    return static_cast<Workspace *>(R_ExternalPtrAddr(ws));
}

void workspace_release(Workspace *w)
{
    if (w->buf) R_Free(w->buf);
    if (w->ku) R_Free(w->ku);
    if (w->xbuf) R_Free(w->xbuf);
    w->buf = w->ku = w->xbuf = nullptr;
    w->cap = w->kucap = w->xcap = 0;
    w->kn = w->xn = w->xp = -1;
}

void workspace_finalize(SEXP ws)
{
    Workspace *w = static_cast<Workspace *>(R_ExternalPtrAddr(ws));
    if (!w) return;
    R_ClearExternalPtr(ws);
    workspace_release(w);
    R_Free(w);
}

// At least `need` doubles of the workspace, the kernel in it kept when the
// block is large enough.  A block that must grow is freed first (its
// contents are not needed), so that the old and the new one are never held
// together; should R_Calloc then fail (an R error), the workspace is left
// empty and consistent.
double *workspace_reserve(Workspace *w, std::size_t need)
{
    if (need == 0) need = 1;
    if (w->cap < need) {
        if (w->buf) R_Free(w->buf);
        w->buf = nullptr;
        w->cap = 0;
        w->kn = -1;
        w->buf = R_Calloc(need, double);
        w->cap = need;
    }
    return w->buf;
}

// Scratch of `need` doubles for one call: from the workspace when there is
// one, else from R's transient allocator (released as the .Call returns).
double *scratch_block(Workspace *w, std::size_t need)
{
    if (w) return workspace_reserve(w, need);
    return transient<double>(need, false);
}

// Pieces of one block, each on cache lines of its own.
class Carve {
public:
    explicit Carve(double *base) : at_(base) {}
    double *take(std::size_t count)
    {
        double *p = at_;
        at_ += lines_of(count);
        return p;
    }
    double *zeros(std::size_t count)
    {
        double *p = take(count);
        for (std::size_t k = 0; k < count; ++k) p[k] = 0.0;
        return p;
    }

private:
    double *at_;
};

// TRUE when the workspace holds the kernel of the index u (n values) at the
// bandwidth h, bit for bit.
bool kernel_cached(const Workspace *w, int n, const double *u, double h)
{
    return w && n > 0 && w->kn == n && std::memcmp(&w->kh, &h, sizeof(double)) == 0 &&
           std::memcmp(w->ku, u, sizeof(double) * static_cast<std::size_t>(n)) == 0;
}

void kernel_remember(Workspace *w, int n, const double *u, double h)
{
    if (!w || n < 1) return;
    if (w->kucap < static_cast<std::size_t>(n)) {
        if (w->ku) R_Free(w->ku);
        w->ku = nullptr;
        w->kucap = 0;
        w->ku = R_Calloc(n, double);
        w->kucap = n;
    }
    std::memcpy(w->ku, u, sizeof(double) * static_cast<std::size_t>(n));
    w->kh = h;
    w->kn = n;
}

// X centred at its weighted column means (centre_columns()), from the
// workspace when it holds the centring of this X and w, else computed into
// `fallback` (n x p doubles) and, with a workspace, kept there for the
// following calls.  The values are those of centre_columns() either way.
const double *centred_predictors(Workspace *W, int n, int p, const double *X,
                                 const double *w, double *fallback)
{
    const std::size_t np = static_cast<std::size_t>(n) * static_cast<std::size_t>(p);
    if (W && W->xbuf && W->xn == n && W->xp == p &&
        std::memcmp(W->xbuf, X, sizeof(double) * np) == 0 &&
        std::memcmp(W->xbuf + np, w, sizeof(double) * static_cast<std::size_t>(n)) == 0)
        return W->xbuf + np + n;
    if (!W) {
        centre_columns(n, p, X, w, fallback);
        return fallback;
    }
    const std::size_t need = 2 * np + static_cast<std::size_t>(n);
    W->xn = W->xp = -1;    // until the copies are complete
    if (W->xcap < need) {
        if (W->xbuf) R_Free(W->xbuf);
        W->xbuf = nullptr;
        W->xcap = 0;
        W->xbuf = R_Calloc(need, double);
        W->xcap = need;
    }
    std::memcpy(W->xbuf, X, sizeof(double) * np);
    std::memcpy(W->xbuf + np, w, sizeof(double) * static_cast<std::size_t>(n));
    centre_columns(n, p, X, w, W->xbuf + np + n);
    W->xn = n;
    W->xp = p;
    return W->xbuf + np + n;
}

// ---- The kernel -------------------------------------------------------------
// K in tiles of 64 x 64.  A task takes one column of tiles, computes its
// pairs below the diagonal into a tile buffer (one exp per pair) and writes
// the tile twice, as it is into the lower part and transposed into the upper
// one, both from a buffer that stays in the core's cache (a separate
// mirroring pass would read and write K once more, with strided stores).
// Tasks write disjoint entries, and the value of a pair does not depend on
// the task or thread that computes it, (u_i - u_j)^2 being the same number
// as (u_j - u_i)^2.  The diagonal is the selfweight flag.
constexpr int kTile = 64;
constexpr std::size_t kTileSize = static_cast<std::size_t>(kTile) * kTile;

void set_diagonal(int n, bool self, double *K)
{
    const double d = self ? 1.0 : 0.0;
    for (int j = 0; j < n; ++j) K[idx(j, j, n)] = d;
}

// One column of tiles, each value from Exp()(x) with x = -(u_i - u_j)^2 /
// (2 h^2).  Inlined into both variants below, so that each is compiled for
// its own instruction set.
struct LibraryExp {
    double operator()(double x) const { return std::exp(x); }
};
struct LaneExp {
    double operator()(double x) const { return kernel_exp(x); }
};

template <class Exp>
SPARSEINDEX_ALWAYS_INLINE inline void tile_column(int n, const double *u, double kappa,
                                                  int tj, double *K, double *buf)
{
    const Exp ex;
    const int jlo = tj * kTile, jhi = jlo + kTile < n ? jlo + kTile : n;
    const int ntile = (n + kTile - 1) / kTile;
    for (int ti = tj; ti < ntile; ++ti) {
        const int ilo = ti * kTile, ihi = ilo + kTile < n ? ilo + kTile : n;
        // buf[(i - ilo) + kTile (j - jlo)] = K_ij for i > j.
        for (int j = jlo; j < jhi; ++j) {
            const double uj = u[j];
            double *b = buf + static_cast<std::size_t>(kTile) * (j - jlo) - ilo;
            const int i0 = ilo > j + 1 ? ilo : j + 1;
            SPARSEINDEX_SIMD
            for (int i = i0; i < ihi; ++i) {
                const double d = u[i] - uj;
                b[i] = ex(d * d * kappa);
            }
            double *col = K + idx(0, j, n);
            for (int i = i0; i < ihi; ++i) col[i] = b[i];
        }
        // The transposed tile: rows jlo..jhi of column i (j < i only).
        for (int i = ilo; i < ihi; ++i) {
            double *col = K + idx(0, i, n);
            const int jend = jhi < i ? jhi : i;
            const double *b = buf + (i - ilo);
            for (int j = jlo; j < jend; ++j)
                col[j] = b[static_cast<std::size_t>(kTile) * (j - jlo)];
        }
    }
}

// The kernel's values are exp() of the C library, except on x86-64
// processors with AVX2 and FMA (nearly all made since 2013), where the
// lanes of kernel_exp() (kexp.h: within 1 unit in the last place of exp())
// are evaluated four at a time, in about a third of the time.  The choice is
// made once per process from the processor, so every call and every thread
// count computes the same values on one machine; an index that is not
// finite everywhere takes the library's exp(), which handles every input.
void kernel_tile_column(int n, const double *u, double kappa, int tj, double *K,
                        double *buf)
{
    tile_column<LibraryExp>(n, u, kappa, tj, K, buf);
}

#if SPARSEINDEX_HAVE_WIDE_KERNEL
__attribute__((target("avx2,fma"))) void kernel_tile_column_wide(
    int n, const double *u, double kappa, int tj, double *K, double *buf)
{
    tile_column<LaneExp>(n, u, kappa, tj, K, buf);
}

bool wide_kernel_available()
{
    static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return ok;
}
#endif

// FALSE when interrupted.  tilebuf: kTileSize doubles per thread.
bool fill_kernel(int n, const double *u, double h, bool self, int threads,
                 double *K, double *tilebuf, Interrupt &intr)
{
    const double kappa = -0.5 / (h * h);
    const int ntile = (n + kTile - 1) / kTile;
#if SPARSEINDEX_HAVE_WIDE_KERNEL
    bool wide = wide_kernel_available();
    for (int i = 0; wide && i < n; ++i) wide = R_FINITE(u[i]);
#endif
    // Blocks of tile columns of a few milliseconds each (a tile column holds
    // at most n kTile pairs, each written twice); the first columns hold the
    // most tiles, and dynamic scheduling evens the work out.
    const int tb = block_size(static_cast<std::size_t>(n) * kTile * 2, threads);
    for (int t0 = 0; t0 < ntile; t0 += tb) {
        const int t1 = t0 + tb < ntile ? t0 + tb : ntile;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
#endif
        for (int tj = t0; tj < t1; ++tj) {
#ifdef _OPENMP
            double *buf = tilebuf + kTileSize * omp_get_thread_num();
#else
            double *buf = tilebuf;
#endif
#if SPARSEINDEX_HAVE_WIDE_KERNEL
            if (wide) kernel_tile_column_wide(n, u, kappa, tj, K, buf);
            else
#endif
                kernel_tile_column(n, u, kappa, tj, K, buf);
        }
        if (intr.poll()) return false;
    }
    set_diagonal(n, self, K);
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
    f.b = line_slope(sxx, sxy, lasso, level);
    f.a = line_level(ybar, xbar, f.b);
    return f;
}


// The lines of four fits at once (centres u[j0], ..., u[j0 + 3], kernel
// columns c0, ..., c3), each exactly as fit_line() fits it, its every sum
// in the same order: the four sums of a pass are independent chains of
// additions, interleaved so that the core overlaps them instead of waiting
// on one (the compiler may not reorder a sum's terms, so a single fit runs
// at the latency of one addition per term).  Written out with scalars so
// that the accumulators stay in registers.  kw: four buffers of n,
// kwstride apart.
struct Sum4 {
    double a, b, c, d;
};

void fit_lines4(int n, const double *const *col, const double *w, const double *u,
                const double *y, int j0, bool lasso, double level, double *kw,
                std::size_t kwstride, Fit *f)
{
    const double *c0 = col[0], *c1 = col[1], *c2 = col[2], *c3 = col[3];
    double *k0 = kw, *k1 = kw + kwstride, *k2 = kw + 2 * kwstride, *k3 = kw + 3 * kwstride;
    const double x0 = u[j0], x1 = u[j0 + 1], x2 = u[j0 + 2], x3 = u[j0 + 3];
    Sum4 S0 = {0, 0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const double wi = w[i];
        const double v0 = wi * c0[i], v1 = wi * c1[i], v2 = wi * c2[i], v3 = wi * c3[i];
        k0[i] = v0; k1[i] = v1; k2[i] = v2; k3[i] = v3;
        S0.a += v0; S0.b += v1; S0.c += v2; S0.d += v3;
    }
    const double i0 = 1.0 / S0.a, i1 = 1.0 / S0.b, i2 = 1.0 / S0.c, i3 = 1.0 / S0.d;
    Sum4 S = {0, 0, 0, 0}, sd = {0, 0, 0, 0}, sy = {0, 0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const double ui = u[i], yi = y[i];
        const double W0 = k0[i] * i0, W1 = k1[i] * i1, W2 = k2[i] * i2, W3 = k3[i] * i3;
        S.a += W0; S.b += W1; S.c += W2; S.d += W3;
        sd.a += (ui - x0) * W0; sd.b += (ui - x1) * W1;
        sd.c += (ui - x2) * W2; sd.d += (ui - x3) * W3;
        sy.a += yi * W0; sy.b += yi * W1; sy.c += yi * W2; sy.d += yi * W3;
    }
    const double xb0 = sd.a / S.a, xb1 = sd.b / S.b, xb2 = sd.c / S.c, xb3 = sd.d / S.d;
    const double yb0 = sy.a / S.a, yb1 = sy.b / S.b, yb2 = sy.c / S.c, yb3 = sy.d / S.d;
    const double S0v[4] = {S0.a, S0.b, S0.c, S0.d};
    const double xbv[4] = {xb0, xb1, xb2, xb3}, ybv[4] = {yb0, yb1, yb2, yb3};
    for (int c = 0; c < 4; ++c) {
        f[c].S0 = S0v[c];
        f[c].xbar = xbv[c];
        f[c].ybar = ybv[c];
    }
    if (lasso && level < 0) {
        for (int c = 0; c < 4; ++c) f[c].a = f[c].b = 0.0;
        return;
    }
    Sum4 sxx = {0, 0, 0, 0}, sxy = {0, 0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const double ui = u[i], yi = y[i];
        const double W0 = k0[i] * i0, W1 = k1[i] * i1, W2 = k2[i] * i2, W3 = k3[i] * i3;
        const double d0 = (ui - x0) - xb0, d1 = (ui - x1) - xb1;
        const double d2 = (ui - x2) - xb2, d3 = (ui - x3) - xb3;
        sxx.a += (d0 * d0) * W0; sxx.b += (d1 * d1) * W1;
        sxx.c += (d2 * d2) * W2; sxx.d += (d3 * d3) * W3;
        sxy.a += (d0 * (yi - yb0)) * W0; sxy.b += (d1 * (yi - yb1)) * W1;
        sxy.c += (d2 * (yi - yb2)) * W2; sxy.d += (d3 * (yi - yb3)) * W3;
    }
    const double sxxv[4] = {sxx.a, sxx.b, sxx.c, sxx.d};
    const double sxyv[4] = {sxy.a, sxy.b, sxy.c, sxy.d};
    for (int c = 0; c < 4; ++c) {
        f[c].b = line_slope(sxxv[c], sxyv[c], lasso, level);
        f[c].a = line_level(ybv[c], xbv[c], f[c].b);
    }
}

// The local residual sums of squares of four fits (as above, one chain
// each), sum_i W_ij (y_i - a_j - bf_j (u_i - u_j))^2 from the residuals
// themselves, with W_ij = kw_i / S0_j; 0 where the fit's own weight is 0.
void local_rss4(int n, const double *u, const double *y, const double *w, int j0,
                const double *kw, std::size_t kwstride, const Fit *f, double *rss)
{
    const double *k0 = kw, *k1 = kw + kwstride, *k2 = kw + 2 * kwstride, *k3 = kw + 3 * kwstride;
    const double x0 = u[j0], x1 = u[j0 + 1], x2 = u[j0 + 2], x3 = u[j0 + 3];
    const double a0 = f[0].a, a1 = f[1].a, a2 = f[2].a, a3 = f[3].a;
    const double b0 = R_finite(f[0].b) ? f[0].b : 0.0, b1 = R_finite(f[1].b) ? f[1].b : 0.0;
    const double b2 = R_finite(f[2].b) ? f[2].b : 0.0, b3 = R_finite(f[3].b) ? f[3].b : 0.0;
    const double i0 = 1.0 / f[0].S0, i1 = 1.0 / f[1].S0, i2 = 1.0 / f[2].S0, i3 = 1.0 / f[3].S0;
    Sum4 r = {0, 0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const double ui = u[i], yi = y[i];
        const double e0 = yi - a0 - b0 * (ui - x0), e1 = yi - a1 - b1 * (ui - x1);
        const double e2 = yi - a2 - b2 * (ui - x2), e3 = yi - a3 - b3 * (ui - x3);
        r.a += (k0[i] * i0) * (e0 * e0); r.b += (k1[i] * i1) * (e1 * e1);
        r.c += (k2[i] * i2) * (e2 * e2); r.d += (k3[i] * i3) * (e3 * e3);
    }
    const double rv[4] = {r.a, r.b, r.c, r.d};
    for (int c = 0; c < 4; ++c) rss[c] = w[j0 + c] != 0.0 ? rv[c] : 0.0;
}

// One fit's line and local residual sum of squares, for the columns left
// over after the groups of four.
void fit_line1(int n, const double *col, const double *w, const double *u,
               const double *y, int j, bool lasso, double level, double *kw, Fit *f,
               double *rss)
{
    for (int i = 0; i < n; ++i) kw[i] = w[i] * col[i];
    *f = fit_line(n, kw, u, u[j], y, lasso, level);
    double r = 0.0;
    if (w[j] != 0.0) {
        const double bf = R_finite(f->b) ? f->b : 0.0;
        const double inv = 1.0 / f->S0;
        for (int i = 0; i < n; ++i) {
            const double e = y[i] - f->a - bf * (u[i] - u[j]);
            r += (kw[i] * inv) * (e * e);
        }
    }
    *rss = r;
}

// Rows ia..ib of K V into KVp (rows of mp), V the nact compacted rows of
// the fits with a slope (indices J, mp a multiple of 8): see the step.
constexpr int kJBlock = 512;

void kv_rows(int n, const double *K, const double *V, const int *J, int nact, int mp,
             int ia, int ib, double *KVp)
{
    for (int i = ia; i < ib; ++i)
        for (int k = 0; k < mp; ++k) KVp[static_cast<std::size_t>(mp) * i + k] = 0.0;
    for (int jb = 0; jb < nact; jb += kJBlock) {
        const int je = jb + kJBlock < nact ? jb + kJBlock : nact;
        for (int i = ia; i < ib; ++i) {
            const double *col = K + idx(0, i, n);  // row i of K, by symmetry
            double *acc = KVp + static_cast<std::size_t>(mp) * i;
            for (int kb = 0; kb < mp; kb += 8) {
                double s0 = acc[kb], s1 = acc[kb + 1], s2 = acc[kb + 2], s3 = acc[kb + 3];
                double s4 = acc[kb + 4], s5 = acc[kb + 5], s6 = acc[kb + 6], s7 = acc[kb + 7];
                const double *r = V + static_cast<std::size_t>(mp) * jb + kb;
                for (int t = jb; t < je; ++t, r += mp) {
                    const double kij = col[J[t]];
                    if (kij == 0.0) continue;
                    s0 += kij * r[0]; s1 += kij * r[1];
                    s2 += kij * r[2]; s3 += kij * r[3];
                    s4 += kij * r[4]; s5 += kij * r[5];
                    s6 += kij * r[6]; s7 += kij * r[7];
                }
                acc[kb] = s0; acc[kb + 1] = s1; acc[kb + 2] = s2; acc[kb + 3] = s3;
                acc[kb + 4] = s4; acc[kb + 5] = s5; acc[kb + 6] = s6; acc[kb + 7] = s7;
            }
        }
    }
}

// The normal equations in n dimensions.  G of the opening comment of
// engine.h is Xc' M Xc with the n x n matrix
//   M = diag(d) - diag(w) K diag(v) - diag(v) K diag(w),
//   d = w o Kv + v o S0,
// of rank at most n: when p > n, the index step works with M and Xc and
// never forms the p x p matrix (see index_lasso below).  The pairs i = j
// cancel in M_jj as they do in G, whatever the diagonal of K.  c is formed
// as assemble_normal() forms it, to the same bits.  KV holds rows of 3
// (Kv, Ks, K(s o (a - yc))); M (n x n) and c (p) are written; scratch: 2 n.
void assemble_lowrank(int n, int p, const double *Xc, const double *K,
                      const double *w, const double *v, const double *s,
                      const double *yt, const double *KV, const double *S0,
                      const double *e, double *M, double *c, double *scratch)
{
    double *r = scratch, *d = scratch + n;
    for (int i = 0; i < n; ++i) {
        const double *row = KV + 3 * static_cast<std::size_t>(i);
        normal_weights(w[i], yt[i], row[0], row[1], row[2], s[i], e[i], v[i], S0[i], r + i, d + i);
    }
    const double one = 1.0, zero = 0.0;
    const int ione = 1;
    F77_CALL(dgemv)("T", &n, &p, &one, Xc, &n, r, &ione, &zero, c, &ione FCONE);
    for (int j = 0; j < n; ++j) {
        const double *kj = K + idx(0, j, n);
        double *mj = M + idx(0, j, n);
        const double vj = v[j], wj = w[j];
        for (int i = 0; i < n; ++i) {
            const double kij = kj[i];
            const double t1 = vj != 0.0 ? (w[i] * kij) * vj : 0.0;
            const double t2 = v[i] != 0.0 ? (v[i] * kij) * wj : 0.0;
            mj[i] = -(t1 + t2);
        }
        mj[j] += d[j];
    }
}

} // namespace

extern "C" {

// A new, empty workspace for the engine calls of one fit (see above).
SEXP si_exact_workspace(void)
{
    Workspace *w = R_Calloc(1, Workspace);
    w->buf = w->ku = w->xbuf = nullptr;
    w->cap = w->kucap = w->xcap = 0;
    w->kn = w->xn = w->xp = -1;
    w->kh = 0.0;
    SEXP ptr = PROTECT(R_MakeExternalPtr(w, workspace_tag(), R_NilValue));
    R_RegisterCFinalizerEx(ptr, workspace_finalize, TRUE);
    UNPROTECT(1);
    return ptr;
}

// Frees a workspace's memory now; the pointer is inert afterwards.
SEXP si_exact_workspace_free(SEXP ws)
{
    if (TYPEOF(ws) == EXTPTRSXP && R_ExternalPtrTag(ws) == workspace_tag())
        workspace_finalize(ws);
    return R_NilValue;
}

// c(bytes held, length of the index of the kernel held (-1: none)); NA
// for an inert pointer or anything that is not a workspace.
SEXP si_exact_workspace_info(SEXP ws)
{
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    const Workspace *w = workspace_of(ws);
    REAL(out)[0] = w ? static_cast<double>(w->cap) * sizeof(double) : NA_REAL;
    REAL(out)[1] = w ? static_cast<double>(w->kn) : NA_REAL;
    UNPROTECT(1);
    return out;
}

SEXP si_exact_step(SEXP u_, SEXP y_, SEXP X_, SEXP w_, SEXP h_, SEXP level_,
                   SEXP self_, SEXP normal_, SEXP threads_, SEXP ws_)
{
    const StepArgs A = step_args(u_, y_, X_, w_, h_, level_, self_, normal_, threads_);
    const int n = A.n, p = A.p, nt = A.threads;
    const bool normal = A.normal && p >= 1;
    // The low-rank form needs only the three transforms of c and the
    // diagonal of M; G's p transforms Z are not formed.
    const bool lowrank = normal && A.lowrank;
    const int m = lowrank ? 3 : p + 3;
    Workspace *W = workspace_of(ws_);

    // All the scratch of the call in one block.
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    const std::size_t kwstride = lines_of(n) + 8;      // threads' buffers lines apart
    std::size_t need = lines_of(nn) + 3 * lines_of(n) + kwstride * 4 * nt + kTileSize * nt;
    if (normal)
        need += lines_of(static_cast<std::size_t>(n) * p) + 4 * lines_of(n) +
                2 * static_cast<std::size_t>(n) * lines_of(m) + lines_of(n / 2 + 1) +
                lines_of(static_cast<std::size_t>(n) * m) +
                lines_of(lowrank ? 2 * static_cast<std::size_t>(n) : normal_scratch(n, p));
    Carve take(scratch_block(W, need));
    double *K = take.take(nn);    // first: a kernel kept in the workspace stays there
    double *S0 = take.take(n), *ybar = take.take(n), *rssj = take.take(n);
    double *kwbuf = take.take(kwstride * 4 * nt);    // four columns a thread
    double *tilebuf = take.take(kTileSize * nt);

    StepOut out = step_out(n, p, A.normal, lowrank);
    Interrupt intr;

    if (kernel_cached(W, n, A.u, A.h)) {
        set_diagonal(n, A.self, K);
    } else {
        if (W) W->kn = -1;    // until the kernel is complete
        if (!fill_kernel(n, A.u, A.h, A.self, nt, K, tilebuf, intr)) {
            UNPROTECT(out.nprot);
            return interrupted_marker();
        }
        kernel_remember(W, n, A.u, A.h);
    }

    // 1. The local lines, four columns at a time (the last few one by one).
    constexpr int kCols = 4;
    const int ngroup = (n + kCols - 1) / kCols;
    const int bs1 = block_size(static_cast<std::size_t>(n) * 4 * kCols, nt);
    for (int g0 = 0; g0 < ngroup; g0 += bs1) {
        const int g1 = g0 + bs1 < ngroup ? g0 + bs1 : ngroup;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
        for (int g = g0; g < g1; ++g) {
#ifdef _OPENMP
            double *kw = kwbuf + kwstride * kCols * omp_get_thread_num();
#else
            double *kw = kwbuf;
#endif
            const int j0 = g * kCols;
            Fit f[kCols];
            double r[kCols];
            const double *cols[kCols];
            const int cnt = j0 + kCols <= n ? kCols : n - j0;
            for (int c = 0; c < cnt; ++c) cols[c] = K + idx(0, j0 + c, n);
            if (cnt == kCols) {
                fit_lines4(n, cols, A.w, A.u, A.y, j0, A.lasso, A.level, kw, kwstride, f);
                local_rss4(n, A.u, A.y, A.w, j0, kw, kwstride, f, r);
            } else {
                for (int c = 0; c < cnt; ++c)
                    fit_line1(n, cols[c], A.w, A.u, A.y, j0 + c, A.lasso, A.level, kw,
                              f + c, r + c);
            }
            for (int c = 0; c < cnt; ++c) {
                out.a[j0 + c] = f[c].a;
                out.b[j0 + c] = f[c].b;
                S0[j0 + c] = f[c].S0;
                ybar[j0 + c] = f[c].ybar;
                rssj[j0 + c] = r[c];
            }
        }
        if (intr.poll()) { UNPROTECT(out.nprot); return interrupted_marker(); }
    }
    double rss, sumb;
    criterion_sums(n, A.w, rssj, out.b, &rss, &sumb);
    set_scalar(out.list, 2, rss);
    set_scalar(out.list, 3, sumb);

    if (normal) {
        // 2. The transforms K V, V = [v, s, s o (a - yc), v o Xc].
        const double yc = weighted_mean(n, A.y, A.w);
        // Xc: the centred X of the workspace (the same values as centring
        // here); the dense assembly scales a copy of it in place.
        double *Xc = take.take(static_cast<std::size_t>(n) * p);
        const double *xc = centred_predictors(W, n, p, A.X, A.w, Xc);
        if (!lowrank && xc != Xc)
            std::memcpy(Xc, xc, sizeof(double) * static_cast<std::size_t>(n) * p);
        double *v = take.zeros(n), *s = take.zeros(n);
        double *yt = take.take(n), *e = take.zeros(n);
        // V holds only the rows of the fits with a slope (the others add
        // nothing to any transform), compacted in ascending order of j and
        // padded with zeros to whole cache lines; J their indices.
        const int mp = static_cast<int>(lines_of(m));
        double *V = take.take(static_cast<std::size_t>(n) * mp);   // row-major
        int *J = reinterpret_cast<int *>(take.take(static_cast<std::size_t>(n) / 2 + 1));
        double *KV = take.take(static_cast<std::size_t>(n) * m);   // row-major
        double *nscratch = take.take(lowrank ? 2 * static_cast<std::size_t>(n)
                                             : normal_scratch(n, p));
        int nact = 0;
        for (int j = 0; j < n; ++j) {
            yt[j] = A.y[j] - yc;
            const IndexWeights iw = index_weights(A.w[j], out.b[j], S0[j], ybar[j], out.a[j]);
            v[j] = iw.v;
            s[j] = iw.s;
            e[j] = iw.e;
            if (v[j] == 0.0 && s[j] == 0.0) continue;   // a fit with a zero slope adds nothing
            double *row = V + static_cast<std::size_t>(mp) * nact;
            row[0] = v[j];
            row[1] = s[j];
            row[2] = s[j] != 0.0 ? s[j] * (out.a[j] - yc) : 0.0;
            for (int k = 0; k < m - 3; ++k)
                row[3 + k] = v[j] != 0.0 ? v[j] * xc[idx(j, k, n)] : 0.0;
            for (int k = m; k < mp; ++k) row[k] = 0.0;
            J[nact++] = j;
        }
        // Row i of K V, sum over j in ascending order: eight columns of V at
        // a time, their sums in registers; a kernel weight of 0 adds nothing
        // and is passed over (also where V holds an infinite value, as the
        // terms' own order would have it).  V is read in blocks of kJBlock
        // rows that stay in the core's cache while a thread runs all its
        // rows of K through them (reading all of V for every row would
        // stream it from memory n times); each row's sums are carried from
        // one block to the next in KVp (n x mp), so that every sum still
        // adds its terms one by one in ascending order of j.
        double *KVp = take.take(static_cast<std::size_t>(n) * mp);
        const int bs2 = block_size(static_cast<std::size_t>(nact) * mp + n, nt);
        for (int i0 = 0; i0 < n; i0 += bs2) {
            const int i1 = i0 + bs2 < n ? i0 + bs2 : n;
#ifdef _OPENMP
#pragma omp parallel num_threads(nt)
#endif
            {
#ifdef _OPENMP
                const int tid = omp_get_thread_num(), nteam = omp_get_num_threads();
#else
                const int tid = 0, nteam = 1;
#endif
                const int chunk = (i1 - i0 + nteam - 1) / nteam;
                const int ia = i0 + tid * chunk;
                const int ib = ia + chunk < i1 ? ia + chunk : i1;
                kv_rows(n, K, V, J, nact, mp, ia, ib, KVp);
            }
            if (intr.poll()) { UNPROTECT(out.nprot); return interrupted_marker(); }
        }
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < m; ++k)
                KV[static_cast<std::size_t>(m) * i + k] = KVp[static_cast<std::size_t>(mp) * i + k];
        // 3. G and c, or M and c.
        if (lowrank)
            assemble_lowrank(n, p, xc, K, A.w, v, s, yt, KV, S0, e, out.G, out.c, nscratch);
        else
            assemble_normal(n, p, Xc, A.w, v, s, yt, KV, S0, e, out.G, out.c, nscratch);
    }
    // (p = 0 with normal = TRUE: empty G and c.)
    UNPROTECT(out.nprot);
    return out.list;
}

// The local linear smoother of y on u with prior weights w at the points t,
// as the library's uniloclin fits it (every point its own line), and with
// extrapolate TRUE the end lines of uniloclin_exp beyond the range of u.
// Its scratch (a weight buffer per thread) comes from the workspace when
// one is given, after the kernel held there when there is room.
SEXP si_exact_link(SEXP u_, SEXP y_, SEXP w_, SEXP h_, SEXP t_, SEXP extrapolate_,
                   SEXP threads_, SEXP ws_)
{
    const int n = Rf_length(u_), m = Rf_length(t_);
    const double *u = REAL(u_), *y = REAL(y_), *w = REAL(w_), *t = REAL(t_);
    const double h = Rf_asReal(h_);
    const bool extrapolate = Rf_asLogical(extrapolate_) == 1;
    const int nt = thread_count(threads_);
    Workspace *W = workspace_of(ws_);
    double *level, *slope;
    SEXP out = PROTECT(link_out(m, &level, &slope));
    if (m == 0 || n == 0) {
        for (int i = 0; i < m; ++i) level[i] = slope[i] = R_NaN;
        UNPROTECT(1);
        return out;
    }
    const std::size_t kwstride = lines_of(n) + 8;
    const std::size_t need = kwstride * nt;
    double *kwbuf;
    if (W && W->kn > 0 &&
        W->cap >= lines_of(static_cast<std::size_t>(W->kn) * W->kn) + need) {
        kwbuf = W->buf + lines_of(static_cast<std::size_t>(W->kn) * W->kn);
    } else if (W) {
        W->kn = -1;    // the buffers go where the kernel was
        kwbuf = workspace_reserve(W, need);
    } else {
        kwbuf = transient<double>(need, false);
    }
    Interrupt intr;
    const double kappa = (-0.5 / h) / h;
    double lo, hi;
    range_ends(n, u, &lo, &hi);
    const double mid = (lo + hi) * 0.5;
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
                double *kw = kwbuf + kwstride * omp_get_thread_num();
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

// The lasso of the index half-step (index_half_step() in R/iterate.R) on the
// normal equations of a step: variable k is penalised by 1 / omega_k and
// those with omega_k = 0 are kept out, so the problem solved is (Go, co)
// with Go_kl = G_kl (omega_k omega_l) and co_k = c_k omega_k over the
// variables kept, at the absolute level `level`, and the solution is
// returned on the original variables (b_k omega_k), not rescaled; NaN in
// every element when Go or co is not finite, zeros without variables.  As
// the lasso engine's tolerance is absolute, the problem is first brought to
// unit size: G divided by g, a power of 4 near max |Go_kk|, c and the level
// by m, a power of 2 near max |co_k| (unit_scales() in R/lasso.R, whose
// numbers these are; powers of two divide exactly).
//
// guess_ (the direction of the step before, or NULL) serves the low-rank
// form only: the solution on its active set and signs is taken when it is
// the lasso's (solve_on_guess()), else the walk runs.  The dense form walks
// every time, so that fits with p <= n keep their numbers to the bit.
//
// G_ is the p x p matrix G (X_ NULL): Go is formed once in compiled
// memory and solved by lasso_lambda, with the numbers of the R form.  Or
// G_ is the n x n matrix M of a low-rank step (X_ the predictors, w_ the
// weights, ws_ the workspace, which holds X centred): then
// Go = A' M A / g with A = Xc diag(omega) (n x q), and the walk forms only
// the columns of the variables that enter (lasso_lambda_factored) from
// A and B = M A: n^2 q + n q per entering variable instead of n p^2 to form
// G and p^2 per copy.
namespace {

// The lasso solution of the scaled problem (G = A' B / g, cs, level lev)
// on the active set and signs of a guess, when they are the solution's: the
// walk from the start down to the level would end on them.  Along the
// iterations of a fit the active set at one level rarely changes from one
// step to the next, and the direction of the step before (`guess`, on the
// variables kept; either orientation) names it; this costs n m^2 + m^3 / 3
// for m active variables, where the walk takes at least m breakpoints of
// p m each.  With z = G_SS^-1 (cs_S - lev s_S) for the guessed set S and
// signs s, the conditions of the lasso are sign(z) = s and
// |cs_k - G_kS z| < lev for every k outside S; they determine the solution
// when G_SS is positive definite, and it is then the walk's (to rounding).
// Returns FALSE, beta untouched, when the guess is not the solution.
bool solve_on_guess(int n, int q, const double *A, const double *B, double g,
                    const double *cs, double lev, const double *guess, double *beta)
{
    int m = 0;
    for (int k = 0; k < q; ++k) if (guess[k] != 0.0) ++m;
    if (m == 0 || m >= n || !(lev > 0)) return false;
    // Worth trying only where it costs well under the walk: the check takes
    // about n m^2 + m^3 / 3, the walk at least m breakpoints of q m.  Near
    // p = n the solutions the fits meet are dense and their active sets
    // seldom survive a step (measured: 5 to 10% above 100 of 150 active),
    // so a failed check there would add to the walk.
    if (4.0 * (n + m / 3.0) > q) return false;
    int *S = transient<int>(m, false);
    m = 0;
    for (int k = 0; k < q; ++k) if (guess[k] != 0.0) S[m++] = k;
    double *AS = transient<double>(static_cast<std::size_t>(n) * m, false);
    double *BS = transient<double>(static_cast<std::size_t>(n) * m, false);
    for (int t = 0; t < m; ++t) {
        std::memcpy(AS + idx(0, t, n), A + idx(0, S[t], n), sizeof(double) * n);
        std::memcpy(BS + idx(0, t, n), B + idx(0, S[t], n), sizeof(double) * n);
    }
    double *GS = transient<double>(static_cast<std::size_t>(m) * m, false);
    const double one = 1.0, zero = 0.0, ginv = 1.0 / g;
    F77_CALL(dgemm)("T", "N", &m, &m, &n, &ginv, AS, &n, BS, &n, &zero, GS, &m
                    FCONE FCONE);
    int info = 0;
    F77_CALL(dpotrf)("L", &m, GS, &m, &info FCONE);
    if (info != 0) return false;
    double *z = transient<double>(m, false), *Bz = transient<double>(n, false);
    double *r = transient<double>(q, false);
    const int ione = 1;
    for (int orient = 1; orient >= -1; orient -= 2) {
        for (int t = 0; t < m; ++t) {
            const double sg = guess[S[t]] > 0 ? orient : -orient;
            z[t] = cs[S[t]] - lev * sg;
        }
        F77_CALL(dpotrs)("L", &m, &ione, GS, &m, z, &m, &info FCONE);
        bool ok = info == 0;
        for (int t = 0; t < m && ok; ++t) {
            const double sg = guess[S[t]] > 0 ? orient : -orient;
            ok = R_FINITE(z[t]) && z[t] * sg > 0;
        }
        if (!ok) continue;
        // r = cs - G_.S z = cs - A' (B_S z) / g
        F77_CALL(dgemv)("N", &n, &m, &one, BS, &n, z, &ione, &zero, Bz, &ione FCONE);
        F77_CALL(dgemv)("T", &n, &q, &one, A, &n, Bz, &ione, &zero, r, &ione FCONE);
        for (int t = 0; t < m; ++t) r[S[t]] = 0.0;
        for (int k = 0; k < q && ok; ++k) {
            const double rk = cs[k] - r[k] / g;
            ok = R_FINITE(rk) && (guess[k] != 0.0 || std::fabs(rk) < lev);
        }
        if (!ok) continue;
        for (int k = 0; k < q; ++k) beta[k] = 0.0;
        for (int t = 0; t < m; ++t) beta[S[t]] = z[t];
        return true;
    }
    return false;
}

double pow2_near(double v, double step)
{
    if (!(v > 0) || !R_FINITE(v)) return 1.0;
    double e = step * std::nearbyint(std::log2(v) / step);
    if (e < -1020) e = -1020;
    if (e > 1020) e = 1020;
    return std::ldexp(1.0, static_cast<int>(e));
}

} // namespace

extern "C" SEXP si_index_lasso(SEXP G_, SEXP c_, SEXP omega_, SEXP level_, SEXP X_,
                               SEXP w_, SEXP ws_, SEXP guess_)
{
    const int p = Rf_length(c_);
    const bool lowrank = !Rf_isNull(X_);
    // The shapes the R side guarantees, checked before any element is read.
    if (TYPEOF(G_) != REALSXP || TYPEOF(c_) != REALSXP || TYPEOF(omega_) != REALSXP ||
        Rf_length(omega_) != p)
        Rf_error("si_index_lasso: G, c and omega must be doubles, omega of length %d", p);
    if (!lowrank && Rf_xlength(G_) != static_cast<R_xlen_t>(p) * p)
        Rf_error("si_index_lasso: G must be %d x %d", p, p);
    if (lowrank) {
        const int nr = Rf_nrows(X_);
        if (TYPEOF(X_) != REALSXP || TYPEOF(w_) != REALSXP || Rf_ncols(X_) != p ||
            Rf_length(w_) != nr || Rf_xlength(G_) != static_cast<R_xlen_t>(nr) * nr)
            Rf_error("si_index_lasso: M must be n x n and X n x %d, with n weights", p);
    }
    if (!Rf_isNull(guess_) && (TYPEOF(guess_) != REALSXP || Rf_length(guess_) != p))
        Rf_error("si_index_lasso: the guess must be NULL or %d doubles", p);
    const double *G = REAL(G_), *c = REAL(c_), *om = REAL(omega_);
    const double level = Rf_asReal(level_);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, p));
    double *b = REAL(out);
    for (int k = 0; k < p; ++k) b[k] = 0.0;
    int *keep = transient<int>(p, false);
    int q = 0;
    for (int k = 0; k < p; ++k) if (om[k] > 0) keep[q++] = k;
    if (q == 0) {
        UNPROTECT(1);
        return out;
    }
    double *cs = transient<double>(q, false);
    bool finite = true;
    for (int k = 0; k < q; ++k) {
        cs[k] = c[keep[k]] * om[keep[k]];
        finite = finite && R_FINITE(cs[k]);
    }
    double *beta = transient<double>(q);
    double g = 1.0, cmax = 0.0;
    if (!lowrank) {
        double *Gs = transient<double>(static_cast<std::size_t>(q) * q, false);
        double dmax = 0.0;
        for (int l = 0; l < q && finite; ++l) {
            const double *col = G + static_cast<std::size_t>(p) * keep[l];
            double *gs = Gs + static_cast<std::size_t>(q) * l;
            const double ol = om[keep[l]];
            for (int k = 0; k < q; ++k) {
                gs[k] = col[keep[k]] * (om[keep[k]] * ol);
                finite = finite && R_FINITE(gs[k]);
            }
            if (std::fabs(gs[l]) > dmax) dmax = std::fabs(gs[l]);
        }
        if (finite) {
            for (int k = 0; k < q; ++k) if (std::fabs(cs[k]) > cmax) cmax = std::fabs(cs[k]);
            g = pow2_near(dmax, 2.0);
            const double m = pow2_near(cmax, 1.0);
            if (g != 1.0)
                for (std::size_t k = 0; k < static_cast<std::size_t>(q) * q; ++k) Gs[k] /= g;
            for (int k = 0; k < q; ++k) cs[k] /= m;
            const double lev = level / m, eps = 0x1p-52;
            lasso_lambda(&q, Gs, cs, &lev, &eps, beta);
            cmax = m;
        }
    } else {
        const int n = Rf_nrows(X_);
        const std::size_t nn = static_cast<std::size_t>(n) * n;
        for (std::size_t k = 0; k < nn && finite; ++k) finite = R_FINITE(G[k]);
        if (finite && n > 0) {
            Workspace *W = workspace_of(ws_);
            double *fallback = W ? nullptr : transient<double>(static_cast<std::size_t>(n) * p, false);
            const double *xc = centred_predictors(W, n, p, REAL(X_), REAL(w_), fallback);
            double *A = transient<double>(static_cast<std::size_t>(n) * q, false);
            double *B = transient<double>(static_cast<std::size_t>(n) * q, false);
            for (int k = 0; k < q; ++k) {
                const double *src = xc + idx(0, keep[k], n);
                const double o = om[keep[k]];
                double *dst = A + idx(0, k, n);
                for (int i = 0; i < n; ++i) dst[i] = src[i] * o;
            }
            const double one = 1.0, zero = 0.0;
            F77_CALL(dgemm)("N", "N", &n, &q, &n, &one, G, &n, A, &n, &zero, B, &n
                            FCONE FCONE);
            double dmax = 0.0;
            for (int k = 0; k < q; ++k) {
                const double *a = A + idx(0, k, n), *bb = B + idx(0, k, n);
                double d = 0.0;
                for (int i = 0; i < n; ++i) d += a[i] * bb[i];
                finite = finite && R_FINITE(d);
                if (std::fabs(d) > dmax) dmax = std::fabs(d);
            }
            if (finite) {
                for (int k = 0; k < q; ++k) if (std::fabs(cs[k]) > cmax) cmax = std::fabs(cs[k]);
                g = pow2_near(dmax, 2.0);
                const double m = pow2_near(cmax, 1.0);
                for (int k = 0; k < q; ++k) cs[k] /= m;
                double *guess = nullptr;
                if (!Rf_isNull(guess_)) {
                    guess = transient<double>(q, false);
                    for (int k = 0; k < q; ++k) guess[k] = REAL(guess_)[keep[k]];
                }
                if (!guess || !solve_on_guess(n, q, A, B, g, cs, level / m, guess, beta))
                    sparseindex::lasso::lasso_lambda_factored(n, q, A, B, g, cs, level / m,
                                                              0x1p-52, beta);
                cmax = m;
            }
        }
    }
    if (!finite) {
        for (int k = 0; k < p; ++k) b[k] = R_NaN;
    } else {
        const double r = cmax / g;
        for (int k = 0; k < q; ++k) b[keep[k]] = (beta[k] * r) * om[keep[k]];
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
