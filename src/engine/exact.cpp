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
// The scratch of the calls of one fit is kept in a workspace (below).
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
struct Workspace {
    double *buf;       // scratch, cap doubles
    std::size_t cap;
    double *ku;        // the index of the kernel held in buf, kucap doubles
    std::size_t kucap;
    int kn;            // its length; -1 when buf holds no kernel
    double kh;         // its bandwidth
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
    w->buf = w->ku = nullptr;
    w->cap = w->kucap = 0;
    w->kn = -1;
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

void kernel_tile_column(int n, const double *u, double kappa, int tj, double *K,
                        double *buf)
{
    const int jlo = tj * kTile, jhi = jlo + kTile < n ? jlo + kTile : n;
    const int ntile = (n + kTile - 1) / kTile;
    for (int ti = tj; ti < ntile; ++ti) {
        const int ilo = ti * kTile, ihi = ilo + kTile < n ? ilo + kTile : n;
        // buf[(i - ilo) + kTile (j - jlo)] = K_ij for i > j.
        for (int j = jlo; j < jhi; ++j) {
            const double uj = u[j];
            double *b = buf + static_cast<std::size_t>(kTile) * (j - jlo) - ilo;
            const int i0 = ilo > j + 1 ? ilo : j + 1;
            for (int i = i0; i < ihi; ++i) {
                const double d = u[i] - uj;
                b[i] = std::exp(d * d * kappa);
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

// FALSE when interrupted.  tilebuf: kTileSize doubles per thread.
bool fill_kernel(int n, const double *u, double h, bool self, int threads,
                 double *K, double *tilebuf, Interrupt &intr)
{
    const double kappa = -0.5 / (h * h);
    const int ntile = (n + kTile - 1) / kTile;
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

} // namespace

extern "C" {

// A new, empty workspace for the engine calls of one fit (see above).
SEXP si_exact_workspace(void)
{
    Workspace *w = R_Calloc(1, Workspace);
    w->buf = w->ku = nullptr;
    w->cap = w->kucap = 0;
    w->kn = -1;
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
    const int m = p + 3;
    Workspace *W = workspace_of(ws_);

    // All the scratch of the call in one block.
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    const std::size_t kwstride = lines_of(n) + 8;      // threads' buffers lines apart
    const std::size_t astride = lines_of(m) + 8;
    std::size_t need = lines_of(nn) + 3 * lines_of(n) + kwstride * nt + kTileSize * nt;
    if (normal)
        need += lines_of(static_cast<std::size_t>(n) * p) + 4 * lines_of(n) +
                2 * lines_of(static_cast<std::size_t>(n) * m) + astride * nt +
                lines_of(normal_scratch(n, p));
    Carve take(scratch_block(W, need));
    double *K = take.take(nn);    // first: a kernel kept in the workspace stays there
    double *S0 = take.take(n), *ybar = take.take(n), *rssj = take.take(n);
    double *kwbuf = take.take(kwstride * nt);
    double *tilebuf = take.take(kTileSize * nt);

    StepOut out = step_out(n, p, A.normal);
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

    // 1. The local lines, column by column.
    const int bs1 = block_size(static_cast<std::size_t>(n) * 4, nt);
    for (int j0 = 0; j0 < n; j0 += bs1) {
        const int j1 = j0 + bs1 < n ? j0 + bs1 : n;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
        for (int j = j0; j < j1; ++j) {
#ifdef _OPENMP
            double *kw = kwbuf + kwstride * omp_get_thread_num();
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

    if (normal) {
        // 2. The transforms K V, V = [v, s, s o (a - yc), v o Xc].
        const double yc = weighted_mean(n, A.y, A.w);
        double *Xc = take.take(static_cast<std::size_t>(n) * p);
        centre_columns(n, p, A.X, A.w, Xc);
        double *v = take.zeros(n), *s = take.zeros(n);
        double *yt = take.take(n), *e = take.zeros(n);
        double *V = take.take(static_cast<std::size_t>(n) * m);    // row-major
        double *KV = take.take(static_cast<std::size_t>(n) * m);   // row-major
        double *abuf = take.take(astride * nt);
        double *nscratch = take.take(normal_scratch(n, p));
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
        // Each thread sums a row into its own buffer (whole cache lines apart).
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
