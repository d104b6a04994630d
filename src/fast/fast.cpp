// The fast fitting engine: the kernel sums of a step and of the link by a
// one-dimensional fast Gauss transform, in time linear in n (after one sort)
// and memory linear in the data.
//
// Every sum the engines need has the form, at a target t (an observation's
// own index, or a new point),
//     F_k(t) = sum_i q_i K(u_i, t) (u_i - t)^k,   k = 0, 1, 2,
//     K(u, t) = exp(-(u - t)^2 / (2 h^2)),
// for a few source vectors q (w, w (y - yc), w (y - yc)^2 for the local
// lines; v, s, s (a - yc) and the columns of v o Xc for the normal
// equations, see ../engine/engine.h).
//
// Boxes.  In the scaled variable z = u / (sqrt(2) h), K = exp(-(z_i - z_t)^2).
// The sorted sources are cut into boxes of width at most 2 r (r = 1/4, about
// 0.7 h in u), each with its centre c and half-width r_b <= r.  With
// beta_i = z_i - c and tau = z_t - c,
//     exp(-(beta - tau)^2) = exp(-tau^2) exp(-beta^2) exp(2 tau beta),
// and the last factor is replaced by its Taylor polynomial of P terms.  Per
// box and source vector the moments
//     B_l = sum_{i in box} q_i exp(-beta_i^2) beta_i^l,   l < P_max + 2,
// are formed once; a target then gets, for m = 0, 1, 2,
//     E_m = exp(-tau^2) sum_{n<P} (2 tau)^n / n! B_{n+m}
//         = sum_i q_i Khat_it beta_i^m,
// and, since u_i - t = sqrt(2) h (beta_i - tau),
//     F_0 += E_0,  F_1 += sqrt(2) h (E_1 - tau E_0),
//     F_2 += 2 h^2 (E_2 - 2 tau E_1 + tau^2 E_0).
// A box of at most kDirect sources is summed directly instead (exactly as
// the exact engine does), and so costs no moments.
//
// Error bound.  The truncated exponential satisfies, for |x| <= zb,
//     |T_P(x) - e^x| <= e^x zb^P / P! e^{2 zb}    (Lagrange remainder),
// so every kernel value used is Khat_it = K_it (1 + delta_it) with
//     |delta_it| <= zb^P / P! e^{2 zb},   zb = 2 |tau| r_b,
// whatever the signs of q and of the powers: P is chosen per target and box
// as the smallest for which this is <= kTol = 1e-13.  Boxes whose nearest
// source lies farther than R sqrt(2) h from the target (R^2 = 37) are left
// out; each term they hold is below e^-37 = 8.5e-17 times |q_i| (times
// |u_i - t|^k).  Hence, for every sum,
//     |Fhat_k(t) - F_k(t)| <= 1e-13 sum_i |q_i K(u_i, t) (u_i - t)^k|
//                           + 8.5e-17 sum_{i far} |q_i| |u_i - t|^k e^{..}
//                           + rounding,
// the rounding being about 1e-16 (sqrt(2) h r_b + |u_i - t|)^k per unit of
// |q_i| K(u_i, t) (the binomial form of (beta - tau)^k), which matters only
// for sums whose terms all lie within a small fraction of h of the target.
// The terms beyond the cut-off, a target's whole weight being below 1e-16
// of one observation's, make a difference only at an isolated point
// (farther than about 8.6 h from every other observation), where the exact
// sums are themselves below the rounding of any fit.  A local fit whose
// spread Sxx is below 1e-14 h^2 (no spread to the accuracy of these sums)
// counts as having none: least-squares slope NaN, lasso slope 0.
//
// Leave-one-out (selfweight 0): a direct box skips the target's own term;
// an expanded box subtracts exactly the truncated-expansion value of that
// term, so what is left is the expansion of the other terms.
//
// Cost.  P_max = 26 for r = 1/4 and R^2 = 37; a target meets at most about
// 27 boxes, so a step costs O(n (p + 6) 27 P) operations after the sort, and
// the moments O(n (p + 6) P); memory is O(n (p + 6)) doubles.  Threads share
// out the targets (and the boxes for the moments); every sum is formed in a
// fixed order, so the results do not depend on the number of threads.
#include "../engine/engine.h"

#include <algorithm>

using namespace sparseindex::engine;

namespace {

constexpr double kCut2 = 37.0;   // squared cut-off in scaled units
constexpr double kHalf = 0.25;   // largest half-width of a box, scaled units
constexpr double kTol = 1e-13;   // bound on the relative error of a kernel value
constexpr int kDirect = 16;      // boxes of at most this many sources are summed directly
constexpr int kMaxL = 64;

// Smallest number of Taylor terms P with zb^P / P! e^{2 zb} <= kTol.
inline int terms_for(double zb)
{
    if (!(zb > 0)) return 1;
    const double g = std::exp(2.0 * zb);
    double term = 1.0;
    for (int P = 1; P < kMaxL - 2; ++P) {
        term *= zb / P;
        if (term * g <= kTol) return P;
    }
    return kMaxL - 3;
}

struct Boxes {
    int n = 0, nb = 0, L = 0, Pmax = 0;
    const double *u = nullptr;
    double h = 0, scale = 0, inv = 0, cut = 0, kappa = 0;
    int *ord = nullptr;     // sorted position -> observation
    int *start = nullptr;   // box b holds sorted positions start[b] .. start[b+1]-1
    int *boxof = nullptr;   // observation -> its box
    int *mom = nullptr;     // box -> its row of moments, -1 for a direct box
    double *lo = nullptr, *hi = nullptr, *centre = nullptr, *half = nullptr;
    int nexp = 0;
};

void make_boxes(int n, const double *u, double h, Boxes &B)
{
    B.n = n;
    B.u = u;
    B.h = h;
    B.scale = std::sqrt(2.0) * std::fabs(h);
    B.inv = 1.0 / B.scale;
    B.cut = std::sqrt(kCut2) * B.scale;
    B.kappa = -0.5 / (h * h);
    B.ord = transient<int>(n, false);
    for (int i = 0; i < n; ++i) B.ord[i] = i;
    std::sort(B.ord, B.ord + n, [u](int a, int b) {
        return u[a] < u[b] || (u[a] == u[b] && a < b);
    });
    const double width = 2.0 * kHalf * B.scale;
    int nb = 0;
    for (int s = 0; s < n;) {
        const double first = u[B.ord[s]];
        int e = s + 1;
        while (e < n && u[B.ord[e]] - first <= width) ++e;
        ++nb;
        s = e;
    }
    B.nb = nb;
    B.start = transient<int>(nb + 1, false);
    B.lo = transient<double>(nb, false);
    B.hi = transient<double>(nb, false);
    B.centre = transient<double>(nb, false);
    B.half = transient<double>(nb, false);
    B.mom = transient<int>(nb, false);
    B.boxof = transient<int>(n, false);
    int b = 0, nexp = 0;
    for (int s = 0; s < n; ++b) {
        const double first = u[B.ord[s]];
        int e = s + 1;
        while (e < n && u[B.ord[e]] - first <= width) ++e;
        const double last = u[B.ord[e - 1]];
        B.start[b] = s;
        B.lo[b] = first;
        B.hi[b] = last;
        B.centre[b] = first + 0.5 * (last - first);
        B.half[b] = 0.5 * (last - first) * B.inv;
        B.mom[b] = e - s > kDirect ? nexp++ : -1;
        for (int k = s; k < e; ++k) B.boxof[B.ord[k]] = b;
        s = e;
    }
    B.start[nb] = n;
    B.nexp = nexp;
    B.Pmax = terms_for(2.0 * (std::sqrt(kCut2) + kHalf) * kHalf);
    B.L = B.Pmax + 2;
}

// Source vectors: q (n x ns, column-major, by observation), with kmax[s] the
// highest power of (u_i - t) wanted for vector s.  Output per target: for
// each s in turn, F_0 .. F_kmax[s].
struct Series {
    int ns = 0, width = 0;
    const double *q = nullptr;
    const int *kmax = nullptr;
    double *moments = nullptr;  // nexp x ns x L
};

bool form_moments(const Boxes &B, Series &S, int threads, Interrupt &intr)
{
    const int L = B.L, ns = S.ns, n = B.n;
    S.moments = transient<double>(static_cast<std::size_t>(B.nexp) * ns * L);
    const int bs = block_size(static_cast<std::size_t>(kDirect) * ns * L, threads);
    for (int b0 = 0; b0 < B.nb; b0 += bs) {
        const int b1 = b0 + bs < B.nb ? b0 + bs : B.nb;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 4)
#endif
        for (int b = b0; b < b1; ++b) {
            if (B.mom[b] < 0) continue;
            double *M = S.moments + static_cast<std::size_t>(B.mom[b]) * ns * L;
            double pw[kMaxL];
            for (int k = B.start[b]; k < B.start[b + 1]; ++k) {
                const int i = B.ord[k];
                const double beta = (B.u[i] - B.centre[b]) * B.inv;
                double g = std::exp(-beta * beta);
                for (int l = 0; l < L; ++l) { pw[l] = g; g *= beta; }
                for (int s = 0; s < ns; ++s) {
                    const double qi = S.q[i + static_cast<std::size_t>(n) * s];
                    if (qi == 0.0) continue;
                    double *Ms = M + static_cast<std::size_t>(s) * L;
                    for (int l = 0; l < L; ++l) Ms[l] += qi * pw[l];
                }
            }
        }
        if (intr.poll()) return false;
    }
    return true;
}

// The sums at target t into out (S.width values), leaving out observation
// `self` (-1: none).
void evaluate(const Boxes &B, const Series &S, double t, int self, double *out)
{
    const int ns = S.ns, n = B.n, L = B.L;
    for (int k = 0; k < S.width; ++k) out[k] = 0.0;
    // First box whose last source is within the cut-off below t.
    int b = static_cast<int>(std::lower_bound(B.hi, B.hi + B.nb, t - B.cut) - B.hi);
    const double top = t + B.cut;
    double c[kMaxL];
    for (; b < B.nb && B.lo[b] <= top; ++b) {
        if (B.mom[b] < 0) {
            for (int k = B.start[b]; k < B.start[b + 1]; ++k) {
                const int i = B.ord[k];
                if (i == self) continue;
                const double d = B.u[i] - t;
                const double K = std::exp(d * d * B.kappa);
                double *o = out;
                for (int s = 0; s < ns; ++s) {
                    const double qk = S.q[i + static_cast<std::size_t>(n) * s] * K;
                    const int km = S.kmax[s];
                    o[0] += qk;
                    if (km >= 1) o[1] += qk * d;
                    if (km >= 2) o[2] += qk * d * d;
                    o += km + 1;
                }
            }
            continue;
        }
        const double tau = (t - B.centre[b]) * B.inv;
        const int P = terms_for(2.0 * std::fabs(tau) * B.half[b]);
        c[0] = std::exp(-tau * tau);
        for (int k = 1; k < P; ++k) c[k] = c[k - 1] * (2.0 * tau) / k;
        // The expansion's own value of the left-out term.
        double kself = 0.0, bself = 0.0;
        const bool drop = self >= 0 && B.boxof[self] == b;
        if (drop) {
            bself = (B.u[self] - B.centre[b]) * B.inv;
            double sum = 0.0, pw = 1.0;
            for (int k = 0; k < P; ++k) { sum += c[k] * pw; pw *= bself; }
            kself = std::exp(-bself * bself) * sum;
        }
        const double *M = S.moments + static_cast<std::size_t>(B.mom[b]) * ns * L;
        double *o = out;
        for (int s = 0; s < ns; ++s) {
            const double *Ms = M + static_cast<std::size_t>(s) * L;
            const int km = S.kmax[s];
            double E[3] = {0.0, 0.0, 0.0};
            for (int m = 0; m <= km; ++m) {
                double e = 0.0;
                for (int k = 0; k < P; ++k) e += c[k] * Ms[k + m];
                E[m] = e;
            }
            if (drop) {
                const double qs = S.q[self + static_cast<std::size_t>(n) * s] * kself;
                E[0] -= qs;
                E[1] -= qs * bself;
                E[2] -= qs * bself * bself;
            }
            o[0] += E[0];
            if (km >= 1) o[1] += B.scale * (E[1] - tau * E[0]);
            if (km >= 2)
                o[2] += (B.scale * B.scale) * (E[2] - 2.0 * tau * E[1] + tau * tau * E[0]);
            o += km + 1;
        }
    }
}

// The sums at m targets t (in the order `tord` for locality), into out
// (m x width, row by target).  FALSE when interrupted.
bool transform(const Boxes &B, Series &S, int m, const double *t, const int *tord,
               bool leave_out, int threads, double *out, Interrupt &intr)
{
    if (!form_moments(B, S, threads, intr)) return false;
    const int bs = block_size(static_cast<std::size_t>(S.width) * 27 * 16 + 64, threads);
    for (int k0 = 0; k0 < m; k0 += bs) {
        const int k1 = k0 + bs < m ? k0 + bs : m;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 64)
#endif
        for (int k = k0; k < k1; ++k) {
            const int j = tord ? tord[k] : k;
            evaluate(B, S, t[j], leave_out ? j : -1, out + static_cast<std::size_t>(S.width) * j);
        }
        if (intr.poll()) return false;
    }
    return true;
}

// Least-squares (or lasso-shrunk) lines from the sums F (rows of 5 or 6:
// S0, S1, S2, T0, T1[, Q]) of each target.
inline Line line_of(const double *F, double yc, bool lasso, double level, double h)
{
    return line_from_sums(F[0], F[1], F[2], F[3], F[4], yc, lasso, level, 1e-14 * h * h);
}

} // namespace

extern "C" {

SEXP si_fast_step(SEXP u_, SEXP y_, SEXP X_, SEXP w_, SEXP h_, SEXP level_,
                  SEXP self_, SEXP normal_, SEXP threads_)
{
    const StepArgs A = step_args(u_, y_, X_, w_, h_, level_, self_, normal_, threads_);
    const int n = A.n, p = A.p, nt = A.threads;
    StepOut out = step_out(n, p, A.normal);
    Interrupt intr;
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
    Boxes B;
    make_boxes(n, A.u, A.h, B);
    const double yc = weighted_mean(n, A.y, A.w);
    double *yt = transient<double>(n, false);
    for (int i = 0; i < n; ++i) yt[i] = A.y[i] - yc;

    // 1. The local lines: sums of w, w yt and w yt^2.
    double *q = transient<double>(static_cast<std::size_t>(n) * 3, false);
    for (int i = 0; i < n; ++i) {
        q[i] = A.w[i];
        q[i + n] = A.w[i] * yt[i];
        q[i + 2 * static_cast<std::size_t>(n)] = A.w[i] * yt[i] * yt[i];
    }
    const int kmax1[3] = {2, 1, 0};
    Series S1;
    S1.ns = 3; S1.width = 6; S1.q = q; S1.kmax = kmax1;
    double *F = transient<double>(static_cast<std::size_t>(n) * 6, false);
    if (!transform(B, S1, n, A.u, B.ord, !A.self, nt, F, intr)) {
        UNPROTECT(out.nprot);
        return interrupted_marker();
    }
    double *S0 = transient<double>(n, false), *ybar = transient<double>(n, false);
    double rss = 0.0, sumb = 0.0;
    for (int j = 0; j < n; ++j) {
        const double *Fj = F + 6 * static_cast<std::size_t>(j);
        const Line ln = line_of(Fj, yc, A.lasso, A.level, A.h);
        out.a[j] = ln.a;
        out.b[j] = ln.b;
        S0[j] = Fj[0];
        ybar[j] = ln.ybar;
        if (A.w[j] == 0.0) continue;
        const double bf = R_finite(ln.b) ? ln.b : 0.0;
        const double at = ln.a - yc;
        // sum_i w_i K_ij (yt_i - at - bf d_ij)^2, expanded in the sums.
        double r = Fj[5] - 2.0 * at * Fj[3] - 2.0 * bf * Fj[4] + at * at * Fj[0] +
                   2.0 * at * bf * Fj[1] + bf * bf * Fj[2];
        r /= Fj[0];
        if (r < 0) r = 0.0;
        rss += A.w[j] * r;
        sumb += A.w[j] * std::fabs(bf);
    }
    set_scalar(out.list, 2, rss);
    set_scalar(out.list, 3, sumb);

    if (A.normal && p >= 1) {
        // 2. Transforms of v, s, s (a - yc) and v o Xc, with the kernel whose
        // diagonal is 1 (the pairs i = j add nothing to G and c).
        const int m = p + 3;
        double *Xc = transient<double>(static_cast<std::size_t>(n) * p, false);
        centre_columns(n, p, A.X, A.w, Xc);
        double *v = transient<double>(n), *s = transient<double>(n), *e = transient<double>(n);
        double *S0k = transient<double>(n, false);
        double *Q = transient<double>(static_cast<std::size_t>(n) * m);
        for (int j = 0; j < n; ++j) {
            const double bf = R_finite(out.b[j]) ? out.b[j] : 0.0;
            const double extra = A.self ? 0.0 : A.w[j];
            S0k[j] = S0[j] + extra;
            if (bf != 0.0 && A.w[j] != 0.0) {
                v[j] = A.w[j] * bf * bf / S0[j];
                s[j] = A.w[j] * bf / S0[j];
                e[j] = S0[j] * (ybar[j] - out.a[j]) + extra * (A.y[j] - out.a[j]);
                Q[j] = v[j];
                Q[j + n] = s[j];
                Q[j + 2 * static_cast<std::size_t>(n)] = s[j] * (out.a[j] - yc);
                for (int k = 0; k < p; ++k)
                    Q[j + static_cast<std::size_t>(n) * (3 + k)] =
                        v[j] * Xc[j + static_cast<std::size_t>(n) * k];
            }
        }
        int *kmax2 = transient<int>(m);
        Series S2;
        S2.ns = m; S2.width = m; S2.q = Q; S2.kmax = kmax2;
        double *KV = transient<double>(static_cast<std::size_t>(n) * m, false);
        if (!transform(B, S2, n, A.u, B.ord, false, nt, KV, intr)) {
            UNPROTECT(out.nprot);
            return interrupted_marker();
        }
        double *Kv = transient<double>(n, false), *Ks = transient<double>(n, false);
        double *Ksa = transient<double>(n, false);
        double *Z = transient<double>(static_cast<std::size_t>(n) * p, false);
        for (int i = 0; i < n; ++i) {
            const double *acc = KV + static_cast<std::size_t>(m) * i;
            Kv[i] = acc[0]; Ks[i] = acc[1]; Ksa[i] = acc[2];
            for (int k = 0; k < p; ++k) Z[i + static_cast<std::size_t>(n) * k] = acc[3 + k];
        }
        assemble_normal(n, p, Xc, A.w, v, s, yt, Kv, Ks, Ksa, Z, S0k, e, out.G, out.c);
    }
    UNPROTECT(out.nprot);
    return out.list;
}

SEXP si_fast_link(SEXP u_, SEXP y_, SEXP w_, SEXP h_, SEXP t_, SEXP extrapolate_,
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
    Boxes B;
    make_boxes(n, u, h, B);
    const double yc = weighted_mean(n, y, w);
    double *q = transient<double>(static_cast<std::size_t>(n) * 2, false);
    for (int i = 0; i < n; ++i) {
        q[i] = w[i];
        q[i + n] = w[i] * (y[i] - yc);
    }
    const int kmax[2] = {2, 1};
    Series S;
    S.ns = 2; S.width = 5; S.q = q; S.kmax = kmax;
    // Targets: the points, then the two ends of the range of u.
    double lo, hi;
    range_ends(n, u, &lo, &hi);
    const double mid = (lo + hi) * 0.5;
    double *tt = transient<double>(static_cast<std::size_t>(m) + 2, false);
    for (int i = 0; i < m; ++i) tt[i] = t[i];
    tt[m] = lo;
    tt[m + 1] = hi;
    int *tord = transient<int>(static_cast<std::size_t>(m) + 2, false);
    for (int i = 0; i < m + 2; ++i) tord[i] = i;
    std::sort(tord, tord + m + 2, [tt](int a, int b) {
        return tt[a] < tt[b] || (tt[a] == tt[b] && a < b);
    });
    double *F = transient<double>(static_cast<std::size_t>(m + 2) * 5, false);
    if (!transform(B, S, m + 2, tt, tord, false, nt, F, intr)) {
        UNPROTECT(1);
        return interrupted_marker();
    }
    const Line elo = line_of(F + 5 * static_cast<std::size_t>(m), yc, false, -1.0, h);
    const Line ehi = line_of(F + 5 * static_cast<std::size_t>(m + 1), yc, false, -1.0, h);
    for (int i = 0; i < m; ++i) {
        const double x0 = t[i];
        if (extrapolate && (x0 < lo || x0 > hi)) {
            const Line &e = x0 <= mid ? elo : ehi;
            const double end = x0 <= mid ? lo : hi;
            level[i] = (x0 - end) * e.b + e.a;
            slope[i] = e.b;
        } else {
            const Line ln = line_of(F + 5 * static_cast<std::size_t>(i), yc, false, -1.0, h);
            level[i] = ln.a;
            slope[i] = ln.b;
        }
    }
    UNPROTECT(1);
    return out;
}

} // extern "C"
