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
// Error bound.  For |x| <= zb the Taylor polynomial T_P of e^x of P terms
// satisfies |T_P(x) - e^x| <= e^x zb^P / P! e^{zb} (Lagrange remainder), so
// every kernel value used is Khat_it = K_it (1 + delta_it) with
//     |delta_it| <= zb^P / P! e^{zb},   zb = 2 |tau| r_b,
// whatever the signs of q and of the powers.  P is chosen per target and
// box as the smallest with zb^P / P! e^{2 zb} <= kTol = 1e-13 (the extra
// factor e^{zb} also covers the growth of rounding in the alternating
// series, whose terms add up in magnitude to e^{|x|}).  Boxes whose nearest
// source lies farther than R sqrt(2) h = 10 h from the target (R^2 = 50)
// are left out; each term they hold is below e^-50 = 1.9e-22 times
// |q_i| |u_i - t|^k.  Hence, for every sum,
//     |Fhat_k(t) - F_k(t)| <= 1e-13 sum_i |q_i K(u_i, t) (u_i - t)^k|
//                           + 1.9e-22 sum_{i far} |q_i| |u_i - t|^k
//                           + rounding,
// the rounding being about 1e-16 (h + |u_i - t|)^k per unit of
// |q_i| K(u_i, t) (the binomial form of (beta - tau)^k), which matters only
// for sums whose terms all lie within a small fraction of h of the target.
// So every sum is within 1e-10 of the exact one relative to the sum of its
// absolute terms except at a target whose sum of absolute terms is below
// about 1e-12 of the whole weight sum_i |q_i| of the sources, i.e. an
// observation isolated by more than about 7 h from all others; there the
// cut-off may drop what little weight its fit has (a leave-one-out fit with
// no neighbour within 10 h gets S0 = 0 and a NaN level, where the exact
// engine rests it on weights below e^-50).  The local lines are summed
// about a first, rough estimate of their mean offset xbar_j (tolerance
// 1e-8, cut-off R^2 = 20), so that Sxx and the residual sum of squares are
// sums of centred terms rather than differences of raw moments.  A local
// fit whose spread Sxx is below 1e-14 h^2 (no spread to the accuracy of
// these sums) counts as having none: least-squares slope NaN, lasso slope 0.
//
// Leave-one-out (selfweight 0): a direct box, and an expanded own box of
// at most kLooDirect sources, skip the target's own term; a larger
// expanded box subtracts exactly the truncated-expansion value of that
// term, so what is left is the expansion of the others (with a rounding of
// about 1e-16 of the target's own weight).
//
// Cost.  P_max = 31 for r = 1/4 and R^2 = 50; a target meets at most about
// 30 boxes, so a step costs O(n (p + 6) 30 P) operations after the sort, and
// the moments O(n (p + 6) P); memory is O(n (p + 6)) doubles.  Threads share
// out the targets (and the boxes for the moments); every sum is formed in a
// fixed order, so the results do not depend on the number of threads.
#include "../engine/engine.h"

#include <algorithm>

using namespace sparseindex::engine;

namespace {

constexpr double kCut2 = 50.0;   // squared cut-off in scaled units
constexpr double kHalf = 0.25;   // largest half-width of a box, scaled units
constexpr double kTol = 1e-13;   // bound on the relative error of a kernel value
constexpr int kDirect = 16;      // default: boxes of at most this many sources are summed directly
constexpr int kMaxL = 64;
constexpr int kLooDirect = 4;    // own boxes up to this size are summed directly when left out
// The first pass of the local lines only locates the local means, about
// which the second pass sums: a rough tolerance and cut-off do.
constexpr double kRoughTol = 1e-8;
constexpr double kRoughCut2 = 20.0;

// Smallest number of Taylor terms P with zb^P / P! e^{2 zb} <= tol.  Every
// zb met is at most 2 (R + r) r, for which P_max terms do (kMaxL bounds the
// moments' length far above it).
inline int terms_for(double zb, double tol = kTol)
{
    if (!(zb > 0)) return 1;
    const double g = std::exp(2.0 * zb);
    double term = 1.0;
    for (int P = 1; P < kMaxL - 2; ++P) {
        term *= zb / P;
        if (term * g <= tol) return P;
    }
    return kMaxL - 3;
}

// terms_for on a grid of kBins intervals of [0, zmax], each taking the
// count of its upper end (the bound grows with zb), and the reciprocals
// 1/k of the Taylor coefficients.
constexpr int kBins = 512;
struct Terms {
    double zmax = 0, per = 0, tol = kTol;
    int P[kBins + 1];
    double inv[kMaxL];
    void init(double z, double tolerance)
    {
        zmax = z;
        tol = tolerance;
        per = kBins / z;
        for (int k = 0; k <= kBins; ++k) P[k] = terms_for(z * k / kBins, tol);
        inv[0] = 0.0;
        for (int k = 1; k < kMaxL; ++k) inv[k] = 1.0 / k;
    }
    int operator()(double zb) const
    {
        if (!(zb > 0)) return 1;
        const double pos = std::ceil(zb * per);
        return pos <= kBins ? P[static_cast<int>(pos)] : terms_for(zb, tol);
    }
};

// Loops over independent sums, vectorised where OpenMP is there to say so.
#ifdef _OPENMP
#define SI_SIMD _Pragma("omp simd")
#else
#define SI_SIMD
#endif

// A per-thread share of scratch rounded up to whole cache lines (64 bytes)
// plus one, so that threads never write to the same line.
inline std::size_t padded(std::size_t count) { return (count + 7) / 8 * 8 + 8; }

// Orders positions by their values, ties by position, a NaN after every
// number (a strict weak order even with NaNs, as std::sort requires).
struct by_value {
    const double *x;
    bool operator()(int a, int b) const
    {
        const bool na = std::isnan(x[a]), nb = std::isnan(x[b]);
        if (na || nb) return na == nb ? a < b : nb;
        return x[a] < x[b] || (x[a] == x[b] && a < b);
    }
};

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
    Terms terms, rough;  // full accuracy; the rough pass of the local means
    double rough_cut = 0;
};

void make_boxes(int n, const double *u, double h, int direct, Boxes &B)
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
    std::sort(B.ord, B.ord + n, by_value{u});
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
        B.mom[b] = e - s > direct ? nexp++ : -1;
        for (int k = s; k < e; ++k) B.boxof[B.ord[k]] = b;
        s = e;
    }
    B.start[nb] = n;
    B.nexp = nexp;
    const double zmax = 2.0 * (std::sqrt(kCut2) + kHalf) * kHalf;
    B.Pmax = terms_for(zmax);
    B.L = B.Pmax + 2;
    B.terms.init(zmax, kTol);
    B.rough_cut = std::sqrt(kRoughCut2) * B.scale;
    B.rough.init(2.0 * (std::sqrt(kRoughCut2) + kHalf) * kHalf, kRoughTol);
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

// Moments of the expanded boxes, stored by box, then power l, then vector s
// (M[l ns + s]), so that a target's sums run over the vectors side by side.
bool form_moments(const Boxes &B, Series &S, int threads, Interrupt &intr)
{
    const int L = B.L, ns = S.ns, n = B.n;
    S.moments = transient<double>(static_cast<std::size_t>(B.nexp) * ns * L);
    const std::size_t qstride = padded(ns);
    double *qbuf = transient<double>(qstride * threads, false);
    const int bs = block_size(static_cast<std::size_t>(kDirect) * ns * L, threads);
    for (int b0 = 0; b0 < B.nb; b0 += bs) {
        const int b1 = b0 + bs < B.nb ? b0 + bs : B.nb;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 4)
#endif
        for (int b = b0; b < b1; ++b) {
            if (B.mom[b] < 0) continue;
#ifdef _OPENMP
            double *qi = qbuf + qstride * omp_get_thread_num();
#else
            double *qi = qbuf;
#endif
            double *M = S.moments + static_cast<std::size_t>(B.mom[b]) * ns * L;
            for (int k = B.start[b]; k < B.start[b + 1]; ++k) {
                const int i = B.ord[k];
                for (int s = 0; s < ns; ++s) qi[s] = S.q[i + static_cast<std::size_t>(n) * s];
                const double beta = (B.u[i] - B.centre[b]) * B.inv;
                double g = std::exp(-beta * beta);
                for (int l = 0; l < L; ++l) {
                    double *Ml = M + static_cast<std::size_t>(l) * ns;
                    SI_SIMD
                    for (int s = 0; s < ns; ++s) Ml[s] += qi[s] * g;
                    g *= beta;
                }
            }
        }
        if (intr.poll()) return false;
    }
    return true;
}

// The sums at target t into out (S.width values), leaving out observation
// `self` (-1: none), with the powers taken about t + shift:
// sum_i q_i K(u_i, t) (u_i - t - shift)^k.  E is scratch of 3 ns doubles.
void evaluate(const Boxes &B, const Series &S, double t, double shift, int self,
              double *out, double *E, bool rough)
{
    const Terms &terms = rough ? B.rough : B.terms;
    const double cut = rough ? B.rough_cut : B.cut;
    const int ns = S.ns, n = B.n;
    int km_all = 0;
    for (int s = 0; s < ns; ++s) if (S.kmax[s] > km_all) km_all = S.kmax[s];
    for (int k = 0; k < S.width; ++k) out[k] = 0.0;
    double *E0 = E, *E1 = E + ns, *E2 = E + 2 * ns;
    // First box whose last source is within the cut-off below t.
    int b = static_cast<int>(std::lower_bound(B.hi, B.hi + B.nb, t - cut) - B.hi);
    const double top = t + cut;
    double c[kMaxL];
    // The target's own box, when its term is left out and the box is small,
    // is summed directly: subtracting the term from the expansion would
    // cancel badly where the others in the box weigh little against it.
    const int own = self >= 0 ? B.boxof[self] : -1;
    for (; b < B.nb && B.lo[b] <= top; ++b) {
        if (B.mom[b] < 0 || (b == own && B.start[b + 1] - B.start[b] <= kLooDirect)) {
            for (int k = B.start[b]; k < B.start[b + 1]; ++k) {
                const int i = B.ord[k];
                if (i == self) continue;
                const double dk = B.u[i] - t;
                const double K = std::exp(dk * dk * B.kappa);
                const double d = dk - shift;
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
        const int P = terms(2.0 * std::fabs(tau) * B.half[b]);
        c[0] = std::exp(-tau * tau);
        const double tt = 2.0 * tau;
        for (int k = 1; k < P; ++k) c[k] = c[k - 1] * tt * terms.inv[k];
        const double *M = S.moments + static_cast<std::size_t>(B.mom[b]) * ns * B.L;
        // E_m[s] = sum_k c_k B_{k+m}[s], the vectors side by side.
        for (int s = 0; s < ns; ++s) E0[s] = E1[s] = E2[s] = 0.0;
        for (int k = 0; k < P; ++k) {
            const double ck = c[k];
            const double *Mk = M + static_cast<std::size_t>(k) * ns;
            // Independent sums side by side (no reduction: the order of every
            // sum is that of k, whatever the vector width).
            SI_SIMD
            for (int s = 0; s < ns; ++s) E0[s] += ck * Mk[s];
            if (km_all >= 1) {
                const double *Mk1 = Mk + ns;
                SI_SIMD
                for (int s = 0; s < ns; ++s) E1[s] += ck * Mk1[s];
            }
            if (km_all >= 2) {
                const double *Mk2 = Mk + 2 * ns;
                SI_SIMD
                for (int s = 0; s < ns; ++s) E2[s] += ck * Mk2[s];
            }
        }
        // The expansion's own value of the left-out term.
        if (b == own) {
            const double bself = (B.u[self] - B.centre[b]) * B.inv;
            double sum = 0.0, pw = 1.0;
            for (int k = 0; k < P; ++k) { sum += c[k] * pw; pw *= bself; }
            const double kself = std::exp(-bself * bself) * sum;
            for (int s = 0; s < ns; ++s) {
                const double qs = S.q[self + static_cast<std::size_t>(n) * s] * kself;
                E0[s] -= qs;
                E1[s] -= qs * bself;
                E2[s] -= qs * bself * bself;
            }
        }
        const double taus = tau + shift * B.inv;  // t + shift, scaled, from the centre
        const double s2 = B.scale * B.scale;
        double *o = out;
        for (int s = 0; s < ns; ++s) {
            const int km = S.kmax[s];
            o[0] += E0[s];
            if (km >= 1) o[1] += B.scale * (E1[s] - taus * E0[s]);
            if (km >= 2) o[2] += s2 * (E2[s] - 2.0 * taus * E1[s] + taus * taus * E0[s]);
            o += km + 1;
        }
    }
}

// The sums at m targets t (in the order `tord` for locality), into out
// (m x width, row by target), powers about t + shift (shift NULL: 0).  FALSE
// when interrupted.
bool transform(const Boxes &B, Series &S, int m, const double *t, const double *shift,
               const int *tord, bool leave_out, int threads, double *out,
               Interrupt &intr, bool moments = true, bool rough = false)
{
    if (moments && !form_moments(B, S, threads, intr)) return false;
    const int bs = block_size(static_cast<std::size_t>(S.width) * 30 * 20 + 64, threads);
    // Per thread: E (3 ns) and the sums of one target (width), each thread's
    // share starting on a cache line of its own.
    const std::size_t estride = padded(static_cast<std::size_t>(S.ns) * 3 + S.width);
    double *Ebuf = transient<double>(estride * threads, false);
    for (int k0 = 0; k0 < m; k0 += bs) {
        const int k1 = k0 + bs < m ? k0 + bs : m;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 64)
#endif
        for (int k = k0; k < k1; ++k) {
            const int j = tord ? tord[k] : k;
#ifdef _OPENMP
            double *E = Ebuf + estride * omp_get_thread_num();
#else
            double *E = Ebuf;
#endif
            double *acc = E + static_cast<std::size_t>(S.ns) * 3;
            evaluate(B, S, t[j], shift ? shift[j] : 0.0, leave_out ? j : -1, acc, E, rough);
            double *o = out + static_cast<std::size_t>(S.width) * j;
            for (int k = 0; k < S.width; ++k) o[k] = acc[k];
        }
        if (intr.poll()) return false;
    }
    return true;
}

// The sums of the local fits at m targets t from the source vectors q (n x
// nq: w, w (y - yc) and, with nq = 3, w (y - yc)^2), in two passes: the
// first gives the weighted mean offset xbar_j of u_i - t_j, the second the
// sums with powers about t_j + xbar_j, so that the spread Sxx is summed
// about the local mean instead of being the difference of two raw moments.
// F (m x 6, by target): S0, F1 = sum w K (d - xbar), F2 = sum w K (d - xbar)^2,
// T0, T1 = sum w K (d - xbar) (y - yc), Q = sum w K (y - yc)^2 (0 when nq = 2);
// shift (m): xbar_j.
bool local_sums(const Boxes &B, const double *q, int nq, int m, const double *t,
                const int *tord, bool leave_out, int threads, double *F,
                double *shift, Interrupt &intr)
{
    static const int kmax[3] = {2, 1, 0};
    static const int kmax_rough[1] = {1};
    Series S;
    S.ns = nq; S.width = nq == 3 ? 6 : 5; S.q = q; S.kmax = kmax;
    double *F1 = transient<double>(static_cast<std::size_t>(m) * S.width, false);
    // Pass 1 (rough): S0 and S1 of w alone, for the local mean offsets.
    Series R;
    R.ns = 1; R.width = 2; R.q = q; R.kmax = kmax_rough;
    if (!transform(B, R, m, t, nullptr, tord, leave_out, threads, F1, intr, true, true))
        return false;
    for (int j = 0; j < m; ++j) {
        const double x = F1[2 * static_cast<std::size_t>(j) + 1] / F1[2 * static_cast<std::size_t>(j)];
        shift[j] = R_finite(x) ? x : 0.0;
    }
    // Pass 2: every sum, powers about the local mean.
    if (!transform(B, S, m, t, shift, tord, leave_out, threads, F1, intr)) return false;
    for (int j = 0; j < m; ++j) {
        const double *Fj = F1 + static_cast<std::size_t>(S.width) * j;
        double *o = F + 6 * static_cast<std::size_t>(j);
        for (int k = 0; k < S.width; ++k) o[k] = Fj[k];
        if (S.width == 5) o[5] = 0.0;
    }
    return true;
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

} // namespace

extern "C" {

// `direct_`: boxes of at most this many sources are summed directly (NULL:
// kDirect); 0 expands every box, for checking the expansions at small n.
inline int direct_count(SEXP direct)
{
    if (Rf_isNull(direct)) return kDirect;
    const int k = Rf_asInteger(direct);
    return k == NA_INTEGER || k < 0 ? kDirect : k;
}

SEXP si_fast_step(SEXP u_, SEXP y_, SEXP X_, SEXP w_, SEXP h_, SEXP level_,
                  SEXP self_, SEXP normal_, SEXP threads_, SEXP direct_)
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
    make_boxes(n, A.u, A.h, direct_count(direct_), B);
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
    double *F = transient<double>(static_cast<std::size_t>(n) * 6, false);
    double *shift = transient<double>(n, false);
    if (!local_sums(B, q, 3, n, A.u, B.ord, !A.self, nt, F, shift, intr)) {
        UNPROTECT(out.nprot);
        return interrupted_marker();
    }
    double *S0 = transient<double>(n, false), *ybar = transient<double>(n, false);
    double rss = 0.0, sumb = 0.0;
    for (int j = 0; j < n; ++j) {
        const double *Fj = F + 6 * static_cast<std::size_t>(j);
        double r = 0.0;
        const Line ln = line_of(Fj, shift[j], yc, A.lasso, A.level, A.h, &r);
        out.a[j] = ln.a;
        out.b[j] = ln.b;
        S0[j] = Fj[0];
        ybar[j] = ln.ybar;
        if (A.w[j] == 0.0) continue;
        rss += A.w[j] * r;
        if (R_finite(ln.b)) sumb += A.w[j] * std::fabs(ln.b);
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
        if (!transform(B, S2, n, A.u, nullptr, B.ord, false, nt, KV, intr)) {
            UNPROTECT(out.nprot);
            return interrupted_marker();
        }
        assemble_normal(n, p, Xc, A.w, v, s, yt, KV, S0k, e, out.G, out.c);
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
    Interrupt intr;
    Boxes B;
    make_boxes(n, u, h, direct_count(direct_), B);
    const double yc = weighted_mean(n, y, w);
    double *q = transient<double>(static_cast<std::size_t>(n) * 2, false);
    for (int i = 0; i < n; ++i) {
        q[i] = w[i];
        q[i + n] = w[i] * (y[i] - yc);
    }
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
    std::sort(tord, tord + m + 2, by_value{tt});
    double *F = transient<double>(static_cast<std::size_t>(m + 2) * 6, false);
    double *shift = transient<double>(static_cast<std::size_t>(m) + 2, false);
    if (!local_sums(B, q, 2, m + 2, tt, tord, false, nt, F, shift, intr)) {
        UNPROTECT(1);
        return interrupted_marker();
    }
    const Line elo = line_of(F + 6 * static_cast<std::size_t>(m), shift[m], yc, false, -1.0, h);
    const Line ehi = line_of(F + 6 * static_cast<std::size_t>(m + 1), shift[m + 1], yc, false, -1.0, h);
    for (int i = 0; i < m; ++i) {
        const double x0 = t[i];
        if (extrapolate && (x0 < lo || x0 > hi)) {
            const Line &e = x0 <= mid ? elo : ehi;
            const double end = x0 <= mid ? lo : hi;
            level[i] = (x0 - end) * e.b + e.a;
            slope[i] = e.b;
        } else {
            const Line ln = line_of(F + 6 * static_cast<std::size_t>(i), shift[i], yc, false, -1.0, h);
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
    for (int s = 0; s < ns; ++s) width += kmax[s] + 1;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, width, m));
    if (n == 0) {
        for (int k = 0; k < width * m; ++k) REAL(out)[k] = 0.0;
        UNPROTECT(1);
        return out;
    }
    Interrupt intr;
    Boxes B;
    make_boxes(n, REAL(u_), Rf_asReal(h_), direct_count(direct_), B);
    Series S;
    S.ns = ns; S.width = width; S.q = REAL(q_); S.kmax = kmax;
    const bool loo = Rf_asLogical(leave_out_) == 1;
    if (!transform(B, S, m, REAL(t_), nullptr, nullptr, loo, thread_count(threads_),
                   REAL(out), intr)) {
        UNPROTECT(1);
        return interrupted_marker();
    }
    UNPROTECT(1);
    return out;
}

} // extern "C"
