// The fast fitting engine: the kernel sums of a step (the local lines,
// their criterion and the normal equations of the index step) and of the
// link, each a few one-dimensional fast Gauss transforms (transform.h) of
// vectors made from the data, in time linear in n (after one sort) and
// memory linear in the data.  The formulas of the sums are those of
// ../engine/engine.h; the transform's accuracy, by which every sum is
// within 1e-10 of the exact one relative to the sum of its absolute terms,
// is derived in transform.cpp.
//
// Every pass runs in the sources' sorted order (the results are put back
// by observation at the end), and the scratch of each phase is given back
// as it ends (heap.h).  Threads share out the transforms' boxes; every sum
// is formed in a fixed order, so the results do not depend on the number
// of threads.
#include "transform.h"
#include "../engine/engine.h"

#include <cstring>

using namespace sparseindex::engine;
using namespace sparseindex::fast;

namespace {

// The user's interrupt (engine.h), as the transform asks for it.
class UserStop final : public Stop {
public:
    bool poll() override { return intr_.poll(); }

private:
    Interrupt intr_;
};

// The sums of the local fits at the targets T (m points) from the source
// vectors q (by sorted position, nq side by side: w, w (y - yc) and, with
// nq = 3, w (y - yc)^2), in two
// passes: the first gives the weighted mean offset xbar_j of u_i - t_j, the
// second the sums with powers about t_j + xbar_j, so that the spread Sxx is
// summed about the local mean instead of being the difference of two raw
// moments.  F (m x 6, by target, in the order of `layout`: by point or by
// sorted position): S0, F1 = sum w K (d - xbar), F2 = sum w K (d - xbar)^2,
// T0, T1 = sum w K (d - xbar) (y - yc), Q = sum w K (y - yc)^2 (0 when
// nq = 2); shift (m, in the same order): xbar_j.
bool local_sums(const Boxes &B, const Groups &T, const double *q, int nq, int m,
                bool leave_out, int threads, double *F, double *shift, Stop &intr,
                Heap &heap, Layout layout = Layout::ByPoint)
{
    static const int kmax[3] = {2, 1, 0};
    static const int kmax_rough[1] = {1};
    const std::size_t mark = heap.mark();
    Series S;
    set_series(S, nq, q, nq, kmax);
    // Pass 1 (rough): S0 and S1 of w alone, for the local mean offsets.
    double *F1 = heap.take<double>(static_cast<std::size_t>(m) * 2, false);
    Series R;
    set_series(R, 1, q, nq, kmax_rough);
    if (!transform(B, T, m, R, rough_accuracy(), nullptr, leave_out, threads, F1, intr, layout)) {
        heap.release(mark);
        return false;
    }
    for (int j = 0; j < m; ++j) {
        const double x = F1[2 * static_cast<std::size_t>(j) + 1] / F1[2 * static_cast<std::size_t>(j)];
        shift[j] = R_finite(x) ? x : 0.0;
    }
    heap.release(mark);
    // Pass 2: every sum, powers about the local mean (into F itself when it
    // has all six; with five, spread out to rows of six).
    double *F2 = S.width == 6 ? F : heap.take<double>(static_cast<std::size_t>(m) * S.width, false);
    const bool ok = transform(B, T, m, S, full_accuracy(), shift, leave_out, threads, F2, intr,
                              layout);
    if (ok && F2 != F)
        for (int j = m - 1; j >= 0; --j) {
            const double *Fj = F2 + static_cast<std::size_t>(S.width) * j;
            double *o = F + 6 * static_cast<std::size_t>(j);
            for (int k = 0; k < S.width; ++k) o[k] = Fj[k];
            o[5] = 0.0;
        }
    heap.release(mark);
    return ok;
}

// The line of one local fit from its sums (local_sums), and the local
// residual sum of squares per unit weight about it,
// sum_i W_ij (y_i - a_j - bf_j d_ij)^2 = Syy - 2 bf Sxy + bf^2 Sxx + delta^2,
// with Syy = Q/S0 - tbar^2 and delta = ybar - a - bf xbar (0 for the fitted
// lines but for a negative lasso level).
inline Line line_of(const double *F, double shift, double yc, bool lasso,
                    double level, double h, double *rss = nullptr)
{
    const double S0 = F[0];
    const double e1 = F[1] / S0;
    const double xbar = shift + e1;
    const double sxx = F[2] / S0 - e1 * e1;
    const double tbar = F[3] / S0;
    const double sxy = F[4] / S0 - e1 * tbar;
    const Line ln = line_from_moments(xbar, tbar, sxx, sxy, yc, lasso, level,
                                      1e-14 * h * h);
    if (rss) {
        const double bf = R_finite(ln.b) ? ln.b : 0.0;
        const double syy = F[5] / S0 - tbar * tbar;
        const double delta = ln.ybar - ln.a - bf * xbar;
        const double sx = sxx > 0 ? sxx : 0.0;
        double r = syy - 2.0 * bf * sxy + bf * bf * sx + delta * delta;
        *rss = r < 0 ? 0.0 : r;
    }
    return ln;
}

// Element k of an integer or double vector, NA_INTEGER where there is none.
inline int int_at(SEXP x, int k)
{
    if (Rf_isNull(x) || Rf_xlength(x) <= k) return NA_INTEGER;
    if (TYPEOF(x) == INTSXP) return INTEGER(x)[k];
    if (TYPEOF(x) == REALSXP) {
        const double v = REAL(x)[k];
        return R_finite(v) && std::fabs(v) < 2e9 ? static_cast<int>(v) : NA_INTEGER;
    }
    return NA_INTEGER;
}

// `direct_`: boxes of at most direct_[1] sources are summed directly (NULL
// or NA: kDirect); 0 expands every box and translates to every target box,
// for checking the expansions at small n.  A second element sets how many
// targets a box needs for a translated polynomial (default kTaylorMin, or 1
// with direct_[1] = 0); a large one evaluates every target point by point.
// A third sets the columns per batch of the normal equations (default: by
// size, normal_sorted()), for checking the batches at small n.
inline Thresholds thresholds(SEXP direct)
{
    Thresholds th;
    const int k = int_at(direct, 0);
    if (k != NA_INTEGER && k >= 0) {
        th.direct = k;
        if (k == 0) th.taylor = 1;
    }
    const int t = int_at(direct, 1);
    if (t != NA_INTEGER && t >= 1) th.taylor = t;
    const int c = int_at(direct, 2);
    if (c != NA_INTEGER && c >= 1) th.batch = c;
    return th;
}

// The normal equations (../engine/engine.h) with every array by sorted
// position: the sums over observations do not depend on their order, and in
// this order the kernel sums arrive column by column.  With d = w o Kv +
// v o S0 and r = w o (yt o Ks - K(s o (a - yc))) - s o e,
//     c = Xs' r,   G = Xs' diag(d) Xs - Xs' diag(w) Z - (Xs' diag(w) Z)'
//                    = H + H',  H = A'B,  A = Xs,  B = diag(d/2) Xs - diag(w) Z,
// Xs the centred predictors and Z = K(v o Xc).  Below a size, one batch
// takes every column, and G comes from symmetric rank-2k updates
// (dsyr2k).  At large n the transforms of v o Xc are taken a batch of
// columns at a time (at most kBatchDoubles doubles of vectors a batch, the
// first together with v, s and s o (a - yc)), each batch's columns of B
// enter H = A'B at once and are dropped, and G = H + H': the scratch of a
// step is then that of Xs and a few columns, not of three n x (p + 3)
// arrays (at n = 10^6, p = 10: about 150 MB less), while each transform's
// costs that do not grow with n are paid once per batch.  The kernel sums
// are the same either way; G differs by rounding.  The products run over
// blocks of rows small enough for the blocks of A and B to stay in cache
// (an unblocked BLAS streams whole columns from memory for every element).
// Arrays by sorted position:
// w, yt, v, s, sa = s o (a - yc), e and S0 (the weight totals of the fits
// with the kernel whose diagonal is 1); X (n x p) and wo by observation.
constexpr std::size_t kBatchDoubles = std::size_t(1) << 22;   // 32 MB

bool normal_sorted(const Boxes &B, const Groups &T, int n, int p, const double *X,
                   const double *wo, const double *w, const double *yt, const double *v,
                   const double *s, const double *sa, const double *e, const double *S0,
                   int threads, double *G, double *c, Stop &intr, Heap &heap)
{
    if (p < 1) return true;
    const std::size_t nz = static_cast<std::size_t>(n);
    // The predictors centred at their weighted means, by sorted position.
    double *Xs = heap.take<double>(nz * p, false);
    for (int col = 0; col < p; ++col) {
        const double *x = X + nz * col;
        const double mean = weighted_mean(n, x, wo);
        double *xs = Xs + nz * col;
        for (int k = 0; k < n; ++k) xs[k] = x[B.ord[k]] - mean;
        if (intr.poll()) return false;
    }
    double *r = heap.take<double>(nz, false), *d = heap.take<double>(nz, false);
    double *H = heap.take<double>(static_cast<std::size_t>(p) * p, false);
    const double one = 1.0, zero = 0.0;
    const int ione = 1, rows = 256;
    const std::size_t fit = kBatchDoubles / nz;
    int per = fit >= static_cast<std::size_t>(p) + 3 ? p : (fit > 7 ? static_cast<int>(fit) - 3 : 4);
    if (B.batch > 0) per = B.batch < p ? B.batch : p;
    // (At n = 10^6: batches of 4 columns, the first 7 vectors wide.)
    for (int c0 = 0; c0 < p; c0 += per) {
        const int c1 = c0 + per < p ? c0 + per : p;
        const int lead = c0 == 0 ? 3 : 0, nc = c1 - c0, ns = lead + nc;
        const std::size_t mark = heap.mark();
        // The vectors side by side: [v, s, s o (a - yc)] (first batch), v o Xc.
        double *Q = heap.take<double>(nz * ns, false);
        for (int k = 0; k < n; ++k) {
            double *Qk = Q + static_cast<std::size_t>(ns) * k;
            if (lead) {
                Qk[0] = v[k];
                Qk[1] = s[k];
                Qk[2] = sa[k];
            }
            for (int cc = 0; cc < nc; ++cc) Qk[lead + cc] = v[k] * Xs[k + nz * (c0 + cc)];
        }
        int *kmax = heap.take<int>(ns);
        Series S;
        set_series(S, ns, Q, ns, kmax);
        double *KV = heap.take<double>(nz * ns, false);
        if (!transform(B, T, n, S, full_accuracy(), nullptr, false, threads, KV, intr,
                       Layout::SortedColumns)) {
            heap.release(mark);
            return false;
        }
        if (lead) {
            const double *Kv = KV, *Ks = KV + nz, *Ksa = KV + 2 * nz;
            for (int k = 0; k < n; ++k) {
                double dk;
                normal_weights(w[k], yt[k], Kv[k], Ks[k], Ksa[k], s[k], e[k], v[k], S0[k],
                               r + k, &dk);
                d[k] = dk > 0 ? 0.5 * dk : 0.0;
            }
            F77_CALL(dgemv)("T", &n, &p, &one, Xs, &n, r, &ione, &zero, c, &ione FCONE);
        }
        double *Bm = KV + nz * lead;
        for (int cc = 0; cc < nc; ++cc) {
            const double *x = Xs + nz * (c0 + cc);
            double *z = Bm + nz * cc;
            for (int k = 0; k < n; ++k) z[k] = d[k] * x[k] - w[k] * z[k];
        }
        if (per == p) {
            // One batch: G = A'B + B'A by symmetric rank-2k updates.
            for (int k0 = 0; k0 < n; k0 += rows) {
                const int nr = n - k0 < rows ? n - k0 : rows;
                const double beta = k0 == 0 ? zero : one;
                F77_CALL(dsyr2k)("L", "T", &p, &nr, &one, Xs + k0, &n, Bm + k0, &n, &beta, G,
                                 &p FCONE FCONE);
            }
            for (int l = 0; l < p; ++l)
                for (int k = l + 1; k < p; ++k)
                    G[l + static_cast<std::size_t>(p) * k] = G[k + static_cast<std::size_t>(p) * l];
            heap.release(mark);
            return !intr.poll();
        }
        // H[, c0:c1] = A' B over the batch's columns.
        for (int k0 = 0; k0 < n; k0 += rows) {
            const int nr = n - k0 < rows ? n - k0 : rows;
            const double beta = k0 == 0 ? zero : one;
            F77_CALL(dgemm)("T", "N", &p, &nc, &nr, &one, Xs + k0, &n, Bm + k0, &n, &beta,
                            H + static_cast<std::size_t>(p) * c0, &p FCONE FCONE);
        }
        heap.release(mark);
        if (intr.poll()) return false;
    }
    for (int l = 0; l < p; ++l)
        for (int k = l; k < p; ++k) {
            const double g = H[k + static_cast<std::size_t>(p) * l] + H[l + static_cast<std::size_t>(p) * k];
            G[k + static_cast<std::size_t>(p) * l] = g;
            G[l + static_cast<std::size_t>(p) * k] = g;
        }
    return true;
}

} // namespace

extern "C" {

SEXP si_fast_step(SEXP u_, SEXP y_, SEXP X_, SEXP w_, SEXP h_, SEXP level_,
                  SEXP self_, SEXP normal_, SEXP threads_, SEXP direct_)
{
    const StepArgs A = step_args(u_, y_, X_, w_, h_, level_, self_, normal_, threads_);
    const int n = A.n, p = A.p, nt = A.threads;
    StepOut out = step_out(n, p, A.normal);
    UserStop intr;
    if (n == 0) {
        set_scalar(out.list, 2, 0.0);
        set_scalar(out.list, 3, 0.0);
        if (A.normal) {
            for (int k = 0; k < p * p; ++k) out.G[k] = 0.0;
            for (int k = 0; k < p; ++k) out.c[k] = 0.0;
        }
        UNPROTECT(out.nprot);
        return out.list;
    }
    Heap heap;
    Boxes B;
    make_boxes(n, A.u, A.h, thresholds(direct_), B, heap);
    // The targets are the sources: one set of boxes.  Every array below is
    // by sorted position but for the results (by observation).
    const Groups &T = B.g;
    const std::size_t nz = static_cast<std::size_t>(n);
    const double yc = weighted_mean(n, A.y, A.w);
    double *ws = heap.take<double>(nz, false), *yt = heap.take<double>(nz, false);
    for (int k = 0; k < n; ++k) {
        const int i = B.ord[k];
        ws[k] = A.w[i];
        yt[k] = A.y[i] - yc;
    }
    const bool normal = A.normal && p >= 1;
    // What the normal equations take from the local lines (see
    // normal_sorted()); the local residual sums by observation.
    double *v = nullptr, *s = nullptr, *sa = nullptr, *e = nullptr, *S0k = nullptr;
    if (normal) {
        v = heap.take<double>(nz);
        s = heap.take<double>(nz);
        e = heap.take<double>(nz);
        sa = heap.take<double>(nz, false);
        S0k = heap.take<double>(nz, false);
    }

    // 1. The local lines: sums of w, w yt and w yt^2 (scratch released once
    // the lines are formed, rr once the residual sums are added).
    const std::size_t lines_mark = heap.mark();
    double *rr = heap.take<double>(nz, false);
    {
        const std::size_t mark = heap.mark();
        double *q = heap.take<double>(nz * 3, false);
        for (int k = 0; k < n; ++k) {
            double *qk = q + 3 * static_cast<std::size_t>(k);
            qk[0] = ws[k];
            qk[1] = ws[k] * yt[k];
            qk[2] = ws[k] * yt[k] * yt[k];
        }
        double *F = heap.take<double>(nz * 6, false);
        double *shift = heap.take<double>(nz, false);
        if (!local_sums(B, T, q, 3, n, !A.self, nt, F, shift, intr, heap, Layout::Sorted)) {
            UNPROTECT(out.nprot);
            return interrupted_marker();
        }
        for (int k = 0; k < n; ++k) {
            const int j = B.ord[k];
            const double *Fk = F + 6 * static_cast<std::size_t>(k);
            double r = 0.0;
            const Line ln = line_of(Fk, shift[k], yc, A.lasso, A.level, A.h, &r);
            out.a[j] = ln.a;
            out.b[j] = ln.b;
            rr[j] = r;
            if (!normal) continue;
            // 2. (below) takes the kernel whose diagonal is 1: the pairs
            // i = j add nothing to G and c.
            const double S0 = Fk[0];
            const double extra = A.self ? 0.0 : ws[k];
            S0k[k] = S0 + extra;
            const IndexWeights iw = index_weights(ws[k], ln.b, S0, ln.ybar, ln.a,
                                                  extra * (A.y[j] - ln.a));
            v[k] = iw.v;
            s[k] = iw.s;
            e[k] = iw.e;
            sa[k] = s[k] * (ln.a - yc);
        }
        heap.release(mark);
    }
    double rss, sumb;
    criterion_sums(n, A.w, rr, out.b, &rss, &sumb);
    set_scalar(out.list, 2, rss);
    set_scalar(out.list, 3, sumb);
    heap.release(lines_mark);

    // 2. The transforms of v, s, s (a - yc) and v o Xc, and G and c.
    if (normal && !normal_sorted(B, T, n, p, A.X, A.w, ws, yt, v, s, sa, e, S0k, nt, out.G,
                                 out.c, intr, heap)) {
        UNPROTECT(out.nprot);
        return interrupted_marker();
    }
    UNPROTECT(out.nprot);
    return out.list;
}

SEXP si_fast_link(SEXP u_, SEXP y_, SEXP w_, SEXP h_, SEXP t_, SEXP extrapolate_,
                  SEXP threads_, SEXP direct_)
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
    UserStop intr;
    Heap heap;
    Boxes B;
    make_boxes(n, u, h, thresholds(direct_), B, heap);
    const double yc = weighted_mean(n, y, w);
    double *q = heap.take<double>(static_cast<std::size_t>(n) * 2, false);
    for (int k = 0; k < n; ++k) {
        const int i = B.ord[k];
        q[2 * static_cast<std::size_t>(k)] = w[i];
        q[2 * static_cast<std::size_t>(k) + 1] = w[i] * (y[i] - yc);
    }
    // Targets: the points, then the two ends of the range of u.
    double lo, hi;
    range_ends(n, u, &lo, &hi);
    const double mid = (lo + hi) * 0.5;
    double *tt = heap.take<double>(static_cast<std::size_t>(m) + 2, false);
    for (int i = 0; i < m; ++i) tt[i] = t[i];
    tt[m] = lo;
    tt[m + 1] = hi;
    Groups T;
    target_groups(m + 2, tt, B, T, heap);
    // The sums by sorted target.
    double *F = heap.take<double>(static_cast<std::size_t>(m + 2) * 6, false);
    double *shift = heap.take<double>(static_cast<std::size_t>(m) + 2, false);
    if (!local_sums(B, T, q, 2, m + 2, false, nt, F, shift, intr, heap, Layout::Sorted)) {
        UNPROTECT(1);
        return interrupted_marker();
    }
    int klo = 0, khi = 0;
    for (int k = 0; k < m + 2; ++k) {
        if (T.ord[k] == m) klo = k;
        if (T.ord[k] == m + 1) khi = k;
    }
    const Line elo = line_of(F + 6 * static_cast<std::size_t>(klo), shift[klo], yc, false, -1.0, h);
    const Line ehi = line_of(F + 6 * static_cast<std::size_t>(khi), shift[khi], yc, false, -1.0, h);
    for (int k = 0; k < m + 2; ++k) {
        const int i = T.ord[k];
        if (i >= m) continue;
        const double x0 = t[i];
        if (extrapolate && (x0 < lo || x0 > hi)) {
            const Line &e = x0 <= mid ? elo : ehi;
            const double end = x0 <= mid ? lo : hi;
            level[i] = (x0 - end) * e.b + e.a;
            slope[i] = e.b;
        } else {
            const Line ln = line_of(F + 6 * static_cast<std::size_t>(k), shift[k], yc, false, -1.0, h);
            level[i] = ln.a;
            slope[i] = ln.b;
        }
    }
    UNPROTECT(1);
    return out;
}

// The raw transform, for the tests of every sum: sources u with vectors q
// (n x ns), powers kmax (ns), at targets t; with leave_out (targets = u) the
// target's own term is left out.  Returns the m x width matrix of sums, row
// by target, columns F_0 .. F_kmax[s] for each s in turn.
SEXP si_fast_sums(SEXP u_, SEXP q_, SEXP kmax_, SEXP t_, SEXP h_, SEXP leave_out_,
                  SEXP threads_, SEXP direct_)
{
    const int n = Rf_length(u_), m = Rf_length(t_), ns = Rf_length(kmax_);
    const int *kmax = INTEGER(kmax_);
    int width = 0;
    for (int s = 0; s < ns; ++s) {
        if (kmax[s] < 0 || kmax[s] > kMaxPow)
            Rf_error("powers of the fast sums must lie in 0 .. %d", kMaxPow);
        width += kmax[s] + 1;
    }
    if (Rf_xlength(q_) != static_cast<R_xlen_t>(n) * ns)
        Rf_error("the source vectors must form an n x %d matrix", ns);
    const bool loo = Rf_asLogical(leave_out_) == 1;
    if (loo && m != n) Rf_error("leaving out needs the targets to be the sources");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, width, m));
    if (n == 0) {
        for (int k = 0; k < width * m; ++k) REAL(out)[k] = 0.0;
        UNPROTECT(1);
        return out;
    }
    UserStop intr;
    Heap heap;
    Boxes B;
    make_boxes(n, REAL(u_), Rf_asReal(h_), thresholds(direct_), B, heap);
    Series S;
    set_series(S, ns, sorted_rows(B, REAL(q_), ns, heap), ns, kmax);
    Groups T;
    target_groups(m, REAL(t_), B, T, heap);
    if (!transform(B, T, m, S, full_accuracy(), nullptr, loo, thread_count(threads_),
                   REAL(out), intr)) {
        UNPROTECT(1);
        return interrupted_marker();
    }
    UNPROTECT(1);
    return out;
}

} // extern "C"
