// The one-dimensional fast Gauss transform behind the fast engine
// (fast.cpp): kernel sums of a few source vectors at a set of targets, in
// time linear in n (after one sort) and memory linear in the data.  Nothing
// here knows what the vectors are; the engine's sums are in fast.cpp.
//
// Every sum the engines need has the form, at a target t (an observation's
// own index, or a new point),
//     F_k(t) = sum_i q_i K(u_i, t) (u_i - c)^k,   k = 0, 1, 2,
//     K(u, t) = exp(-(u - t)^2 / (2 h^2)),
// with the powers about a point c = t + shift near t (shift 0 but for the
// local lines, see below), for a few source vectors q (w, w (y - yc),
// w (y - yc)^2 for the local lines; v, s, s (a - yc) and the columns of
// v o Xc for the normal equations, see ../engine/engine.h).
//
// Boxes.  In the scaled variable z = u / (sqrt(2) h), K = exp(-(z_i - z_t)^2).
// The sorted sources are cut into boxes of width at most 2 r (r = 1/8, about
// 0.18 h in u), each with its centre s_B and half-width r_B <= r; the sorted
// targets are cut the same way (for a step the targets are the sources and
// the two sets of boxes are one).  Per source box and source vector the raw
// moments
//     M_l = sum_{i in box} q_i a_i^l,   a_i = z_i - s_B,   l < P_max + 2,
// are formed once.
//
// Translation (source box to target box).  For a source a = z_i - s_B and a
// target b = z_t - t_C in a target box with centre t_C, with D = t_C - s_B
// and e = b - a, the kernel is f(e) = exp(-(D + e)^2).  Its Taylor
// polynomial in e of P terms, written out with the binomial theorem, is
//     sum_{j + k < P} h_{j+k}(D) a^j (-b)^k / (j! k!),
// h_n(x) = (-1)^n d^n/dx^n exp(-x^2) = H_n(x) exp(-x^2) (Hermite functions,
// h_{n+1} = 2 x h_n - 2 n h_{n-1}), so that a whole source box reaches the
// target box as one Taylor polynomial in b,
//     sum_{k<P} C_k b^k,   C_k = (-1)^k / k! sum_{n<P-k} h_{n+k}(D) M_n / n!,
// the Hermite expansion of the box about s_B translated to t_C: P^2/2
// products per pair of boxes and vector, whatever the number of sources and
// targets.  The polynomials of all source boxes within the cut-off add up
// into one per target box and vector, which each of its targets evaluates
// in P operations.  All vectors share the boxes and the h_n(D): the pair's
// Hankel matrix h_{n+k}(D) is applied to the moments of every vector at
// once (a small dense product, the vectors side by side).
//
// Error bound.  The Lagrange remainder of f after P terms is
// f^(P)(xi) e^P / P! with xi between 0 and e, |e| <= rho = r_S + r_T, and
// f^(P)(y) = (-1)^P h_P(D + y).  Every coefficient of H_P taken positive
// gives the polynomial Hhat_P >= |H_P| (Hhat_{n+1} = 2 x Hhat_n + 2 n
// Hhat_{n-1}), increasing in |x|, so with d = |D|
//     |h_P(D + xi)| <= Hhat_P(d + rho) exp(-max(d - rho, 0)^2),
// while every kernel value of the pair is at least exp(-(d + rho)^2).  Every
// kernel value a pair of boxes uses is therefore K_it (1 + delta_it) with
//     |delta_it| <= Hhat_P(d + rho) rho^P / P! exp((d + rho)^2 - max(d - rho, 0)^2),
// whatever the signs of the q and of the powers, and P is chosen per pair as
// the smallest for which this is at most kTol = 1e-13 (from a table over d
// and rho, each cell holding the count of its upper corner, the bound
// growing in both).  The terms of the expansion add up in magnitude to at
// most exp(-D^2) exp(2 d rho + rho^2) (the generating function of Hhat_n),
// so rounding is about 1e-16 exp(4 d rho + 2 rho^2) of each kernel value:
// below 4e-13 for d within the cut-off plus 2 r and rho <= 1/4 (the reason
// boxes are no wider: the factor grows exponentially with rho).
//
// Cut-off.  With R^2 = 50, a target whose nearest source lies g (scaled)
// away takes every source within sqrt(g^2 + R^2): each source left out has
// a kernel weight below e^-50 = 1.9e-22 of the nearest one's, so that a fit
// resting on far neighbours (an outlier's, 5 h from the rest) loses no more
// of its weight than one in the bulk.  A target with no source within
// R sqrt(2) h = 10 h takes none (a leave-one-out fit there gets S0 = 0 and a
// NaN level, where the exact engine rests it on weights below e^-50).  A
// target box is translated only where a source lies within kNearBox = 1/2
// of it, with the cut-off of its nearest point; each source it leaves out is
// then below e^-49.6 of the nearest one's weight at every target of the box
// (the table of P covers both reaches; every other target is evaluated
// point by point).  Hence, for every sum, with K_near(t) the kernel weight
// of the target's nearest source,
//     |Fhat_k(t) - F_k(t)| <= 1e-13 sum_i |q_i K(u_i, t) (u_i - c)^k|
//                           + e^-49.6 K_near(t) sum_{i far} |q_i| |u_i - c|^k
//                           + rounding
// (for k >= 1 the first term is relative to sum_i |q_i| K_it (|u_i - t_C| +
// |c - t_C|)^k, which is the same up to a factor of a few because |c - t_C|
// stays below r + kShiftMax, scaled, see below).  So every sum is within
// 1e-10 of the exact one relative to the sum of its absolute terms unless
// the far sources' |q_i| exceed the near ones' by some 1e10.
//
// Point evaluation.  A target of a small target box (fewer than kTaylorMin
// targets, where a translation would cost more than it saves), or one whose
// powers are wanted about a point far from its box's centre, sums each
// source box's Hermite series at itself instead, the case b = 0 of the
// above: exp(-(x - a)^2) = sum_{n<P} h_n(x) a^n / n! with x = z_t - s_B,
// whose remainder obeys the same bound with d = |x| and rho = r_B; then
//     E_m = sum_{n<P} h_n(x) / n! M_{n+m} = sum_i q_i Khat_it a_i^m.
// A source box of at most kDirect sources is summed directly instead
// (exactly as the exact engine does), and so costs no moments.
//
// Powers.  The translated polynomials give, per target box, the sums with
// powers about its centre, g_m(t) = sum_i q_i K_it (z_i - t_C)^m (moments
// of q (a - D)^m for the pair), from which a target takes those about its
// own c, in scaled units sigma = z_c - t_C: g_0, g_1 - sigma g_0 and
// g_2 - 2 sigma g_1 + sigma^2 g_0.  These combinations cancel as much as
// |sigma| exceeds the spread of the sources about c, so a target with
// |sigma| > kShiftMax (1/4) is evaluated point by point, where the powers
// are taken about c through each source box's own centre (E_m as above,
// combined with tau = z_c - s_B, small for the boxes that weigh).  The local
// lines are summed about a first, rough estimate of their mean offset xbar_j
// (tolerance 1e-8, cut-off R^2 = 20), so that Sxx and the residual sum of
// squares are sums of centred terms rather than differences of raw moments.
// A local fit whose spread Sxx is below 1e-14 h^2 (no spread to the accuracy
// of these sums) counts as having none: least-squares slope NaN, lasso
// slope 0.
//
// Leave-one-out (selfweight 0): a direct box, and an expanded own box of at
// most kLooDirect sources, skip the target's own term (such a target is
// evaluated point by point); otherwise the expansion's own value of that
// term is subtracted: q_j (its powers about t_C) after a translation (the
// translated polynomial of the own pair is the Taylor polynomial of f at
// e = 0, exactly 1 there), the truncated Hermite series at a_j point by
// point.  What is left is the expansion of the others (with a rounding of
// about 1e-16 of the target's own weight).
//
// Cost.  P is 16 for neighbouring boxes and at most P_max = 33 at the
// cut-off; a target box meets about 2 R / (2 r) = 57 source boxes.  A step
// costs O(n (p + 6) P_max) for the moments and the evaluations plus
// O(nb 57 P^2 / 2 (p + 6)) for the translations, nb the number of boxes
// (about 8 u-range / h: independent of n for a fixed bandwidth), after the
// sort, and O(n p^2) for the normal equations (normal_sorted() in
// fast.cpp); memory is O(n (p + 6)) doubles at most.  Threads share out the target boxes (and the source
// boxes for the moments); every sum is formed in a fixed order, so the
// results do not depend on the number of threads.
#include "transform.h"
#include "../engine/engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace sparseindex {
namespace fast {

using namespace sparseindex::engine;

namespace {

constexpr double kCut2 = 50.0;     // squared cut-off in scaled units
constexpr double kHalf = 0.125;    // largest half-width of a box, scaled units
constexpr double kTol = 1e-13;     // bound on the relative error of a kernel value
constexpr int kLooDirect = 4;      // own boxes up to this size are summed directly when left out
constexpr double kShiftMax = 0.25; // largest |c - t_C| (scaled) taken through the box polynomial
constexpr double kNearBox = 0.5;   // largest gap (scaled) from a translated box to its nearest source
constexpr int kMaxP = 48;          // terms never needed within the reach (P_max = 33)
// The first pass of the local lines only locates the local means, about
// which the second pass sums: a rough tolerance and cut-off do.
constexpr double kRoughTol = 1e-8;
constexpr double kRoughCut2 = 20.0;

// 1/k and 1/k! for k < 2 kMaxP.
struct Reciprocals {
    double inv[2 * kMaxP + 2], invfact[2 * kMaxP + 2];
    Reciprocals()
    {
        inv[0] = 0.0;
        invfact[0] = 1.0;
        for (int k = 1; k < 2 * kMaxP + 2; ++k) {
            inv[k] = 1.0 / k;
            invfact[k] = invfact[k - 1] / k;
        }
    }
};
const Reciprocals &recip()
{
    static const Reciprocals r;
    return r;
}

// Smallest number of terms P with Hhat_P(d + rho) rho^P / P!
// exp((d + rho)^2 - max(d - rho, 0)^2) <= tol (opening comment).  With
// x = d + rho, t_n = Hhat_n(x) rho^n / n! obeys
// t_{n+1} = (2 x rho t_n + 2 rho^2 t_{n-1}) / (n + 1).
inline int terms_for(double d, double rho, double tol)
{
    if (!(rho > 0)) return 1;  // every source at the centre: exact
    const double x = d + rho;
    const double lo = d > rho ? d - rho : 0.0;
    const double grow = std::exp(x * x - lo * lo);
    const double a = 2.0 * x * rho, c = 2.0 * rho * rho;
    double prev = 1.0, cur = a;  // t_0, t_1
    for (int P = 1; P < kMaxP; ++P) {
        if (cur * grow <= tol) return P;
        const double next = (a * cur + c * prev) * recip().inv[P + 1];
        prev = cur;
        cur = next;
    }
    return kMaxP;
}

// terms_for on a grid of cells over [0, dmax] x [0, rmax], each taking the
// count of its upper corner.  Built once (the constants fix it) for a
// cut-off R: pairs of boxes lie within sqrt(kNearBox^2 + R^2) + 2 r of
// each other (rho <= 2 r), points within sqrt(2) R + r of a box (rho <= r),
// and Pmax, the moments' length, covers both.
constexpr int kDBins = 256, kRBins = 16;
} // namespace

struct TermTable {
    double dper, rper, tol;
    int Pmax;
    unsigned char P[kDBins + 1][kRBins + 1];
    TermTable(double R, double tolerance) : tol(tolerance)
    {
        const double dmax = std::sqrt(2.0) * R + 2.0 * kHalf, rmax = 2.0 * kHalf;
        dper = kDBins / dmax;
        rper = kRBins / rmax;
        const int pair = terms_for(std::sqrt(kNearBox * kNearBox + R * R) + 2.0 * kHalf,
                                   2.0 * kHalf, tol);
        const int point = terms_for(std::sqrt(2.0) * R + kHalf, kHalf, tol);
        Pmax = pair > point ? pair : point;
        // A cell whose upper corner lies beyond both reaches holds Pmax: the
        // (d, rho) met in it lie within one of them, where Pmax terms do.
        for (int i = 0; i <= kDBins; ++i)
            for (int k = 0; k <= kRBins; ++k) {
                const int t = terms_for(dmax * i / kDBins, rmax * k / kRBins, tol);
                P[i][k] = static_cast<unsigned char>(t < Pmax ? t : Pmax);
            }
    }
    int operator()(double d, double rho) const
    {
        if (!(rho > 0)) return 1;
        const double id = std::ceil(d * dper), ir = std::ceil(rho * rper);
        if (id <= kDBins && ir <= kRBins) return P[static_cast<int>(id)][static_cast<int>(ir)];
        // Beyond the regions of pairs and points only by rounding, or a
        // NaN: the moments hold Pmax terms.
        const int k = terms_for(d, rho, tol);
        return k < Pmax ? k : Pmax;
    }
};

namespace {

} // namespace

Accuracy full_accuracy()
{
    static const TermTable t(std::sqrt(kCut2), kTol);
    return Accuracy{&t, std::sqrt(kCut2)};
}

namespace {
} // namespace

Accuracy rough_accuracy()
{
    static const TermTable t(std::sqrt(kRoughCut2), kRoughTol);
    return Accuracy{&t, std::sqrt(kRoughCut2)};
}

namespace {

// Loops over independent sums, vectorised where OpenMP is there to say so.
#ifdef _OPENMP
#define SI_SIMD _Pragma("omp simd")
#else
#define SI_SIMD
#endif
// Loops of a fixed, small count unrolled whole, so that what they index
// stays in registers.
#if defined(__clang__)
#define SI_UNROLL _Pragma("unroll")
#elif defined(__GNUC__) && __GNUC__ >= 8
#define SI_UNROLL _Pragma("GCC unroll 16")
#else
#define SI_UNROLL
#endif

// A per-thread share of scratch rounded up to whole cache lines (64 bytes)
// plus one, so that threads never write to the same line.
inline std::size_t padded(std::size_t count) { return (count + 7) / 8 * 8 + 8; }

// y[o] += sum_{k<K} c[k] X[k ld + o] for o < w: the dense products of the
// engine (moments, translations, series), with the sums for a block of W
// outputs held in registers while k runs.  Narrow blocks split each sum
// into U chains over k = u mod U, added in the order u = 0 .. U-1 at the
// end, so that the additions of a chain need not wait for each other.
// Every output's sum is formed in an order fixed by w alone.
template <int W, int U>
inline int rows_block(int o0, int K, const double *c, const double *X, std::size_t ld,
                      int w, double *y)
{
    for (; o0 + W <= w; o0 += W) {
        double acc[U][W];
        SI_UNROLL
        for (int u = 0; u < U; ++u) {
            SI_UNROLL
            for (int o = 0; o < W; ++o) acc[u][o] = 0.0;
        }
        const double *Xk = X + o0;
        int k = 0;
        for (; k + U <= K; k += U, Xk += U * ld) {
            SI_UNROLL
            for (int u = 0; u < U; ++u) {
                const double ck = c[k + u];
                const double *Xu = Xk + u * ld;
                SI_UNROLL
                for (int o = 0; o < W; ++o) acc[u][o] += ck * Xu[o];
            }
        }
        for (; k < K; ++k, Xk += ld) {
            const double ck = c[k];
            SI_UNROLL
            for (int o = 0; o < W; ++o) acc[0][o] += ck * Xk[o];
        }
        SI_UNROLL
        for (int o = 0; o < W; ++o) {
            double t = acc[0][o];
            SI_UNROLL
            for (int u = 1; u < U; ++u) t += acc[u][o];
            y[o0 + o] += t;
        }
    }
    return o0;
}
inline void add_rows(int K, const double *c, const double *X, std::size_t ld, int w, double *y)
{
    int o0 = rows_block<16, 1>(0, K, c, X, ld, w, y);
    o0 = rows_block<4, 2>(o0, K, c, X, ld, w, y);
    rows_block<1, 4>(o0, K, c, X, ld, w, y);
}

inline int thread_id()
{
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

} // namespace

// The positions 0 .. n-1 of x in order of their values, ties by position,
// the NaNs after every number in the order of their positions, and (xs not
// NULL) the values in that order.  A least-significant-digit radix sort of
// (key, position) records, 11 bits a pass, each pass stable: the key of a
// number is its bit pattern made to order as unsigned integers do (negative
// numbers with every bit flipped, others with the sign bit set), -0 taken
// as +0, so that equal numbers stay in the order of their positions, as a
// comparison sort on (value, position) puts them.  Linear in n, against
// n log n comparisons that at n = 10^6 took a tenth of a pass; passes in
// which every key has the same digit are skipped.  Its scratch is released
// before the return.
void sort_order(int n, const double *x, int *ord, double *xs, Heap &heap)
{
    struct Rec {
        std::uint64_t key;
        int i;
    };
    constexpr int kBits = 11, kPasses = 6, kBuckets = 1 << kBits;
    const std::size_t mark = heap.mark();
    Rec *a = heap.take<Rec>(n, false), *b = heap.take<Rec>(n, false);
    std::size_t *count = heap.take<std::size_t>(static_cast<std::size_t>(kPasses) * kBuckets);
    int m = 0;
    for (int i = 0; i < n; ++i) {
        if (std::isnan(x[i])) continue;
        const double v = x[i] + 0.0;    // -0 -> +0
        std::uint64_t k;
        std::memcpy(&k, &v, sizeof k);
        k = (k >> 63) ? ~k : (k | (std::uint64_t(1) << 63));
        a[m++] = Rec{k, i};
        for (int d = 0; d < kPasses; ++d) ++count[d * kBuckets + ((k >> (d * kBits)) & (kBuckets - 1))];
    }
    for (int d = 0; d < kPasses; ++d) {
        std::size_t *c = count + static_cast<std::size_t>(d) * kBuckets;
        const int shift = d * kBits;
        if (m == 0 || c[(a[0].key >> shift) & (kBuckets - 1)] == static_cast<std::size_t>(m))
            continue;    // one digit for all: the pass would not move a record
        std::size_t sum = 0;
        for (int q = 0; q < kBuckets; ++q) {
            const std::size_t t = c[q];
            c[q] = sum;
            sum += t;
        }
        for (int k = 0; k < m; ++k) b[c[(a[k].key >> shift) & (kBuckets - 1)]++] = a[k];
        Rec *t = a;
        a = b;
        b = t;
    }
    for (int k = 0; k < m; ++k) ord[k] = a[k].i;
    if (xs) {
        const std::uint64_t pzero = std::uint64_t(1) << 63;    // the key of +0
        for (int k = 0; k < m; ++k) {
            const std::uint64_t key = a[k].key;
            if (key == pzero) {
                xs[k] = x[a[k].i];    // +0 or -0, as given
                continue;
            }
            const std::uint64_t bits = (key >> 63) ? (key & ~pzero) : ~key;
            std::memcpy(xs + k, &bits, sizeof bits);
        }
    }
    heap.release(mark);
    for (int i = 0; i < n; ++i)
        if (std::isnan(x[i])) {
            if (xs) xs[m] = x[i];
            ord[m++] = i;
        }
}

namespace {


} // namespace

void make_groups(int n, const double *x, const int *ord, const double *xs, double width,
                 double inv, Groups &G, Heap &heap)
{
    G.x = x;
    G.xs = xs;
    G.ord = ord;
    int nb = 0;
    for (int s = 0; s < n;) {
        const double first = xs[s];
        int e = s + 1;
        while (e < n && xs[e] - first <= width) ++e;
        ++nb;
        s = e;
    }
    G.count = nb;
    G.start = heap.take<int>(static_cast<std::size_t>(nb) + 1, false);
    G.box = heap.take<int>(n, false);
    G.lo = heap.take<double>(nb, false);
    G.hi = heap.take<double>(nb, false);
    G.centre = heap.take<double>(nb, false);
    G.half = heap.take<double>(nb, false);
    int b = 0;
    for (int s = 0; s < n; ++b) {
        const double first = xs[s];
        int e = s + 1;
        while (e < n && xs[e] - first <= width) ++e;
        const double last = xs[e - 1];
        G.start[b] = s;
        G.lo[b] = first;
        G.hi[b] = last;
        G.centre[b] = first + 0.5 * (last - first);
        G.half[b] = 0.5 * (last - first) * inv;
        for (int k = s; k < e; ++k) G.box[k] = b;
        s = e;
    }
    G.start[nb] = n;
}

namespace {



inline double box_width(double scale) { return 2.0 * kHalf * scale; }

} // namespace

void make_boxes(int n, const double *u, double h, const Thresholds &th, Boxes &B, Heap &heap)
{
    B.n = n;
    B.u = u;
    B.h = h;
    B.scale = std::sqrt(2.0) * std::fabs(h);
    B.inv = 1.0 / B.scale;
    B.kappa = -0.5 / (h * h);
    B.taylor = th.taylor;
    B.batch = th.batch;
    B.ord = heap.take<int>(n, false);
    B.us = heap.take<double>(n, false);
    sort_order(n, u, B.ord, B.us, heap);
    make_groups(n, u, B.ord, B.us, box_width(B.scale), B.inv, B.g, heap);
    B.mom = heap.take<int>(B.g.count, false);
    int nexp = 0;
    for (int b = 0; b < B.g.count; ++b) B.mom[b] = B.g.size(b) > th.direct ? nexp++ : -1;
    B.nexp = nexp;
}

namespace {

// Distance (u units) from t to its nearest source other than the one at
// sorted position `self` (-1: none); infinite without one.
inline double nearest_source(const Boxes &B, double t, int self)
{
    const int n = B.n;
    const int k = static_cast<int>(std::lower_bound(B.us, B.us + n, t) - B.us);
    const int sk = self;
    double best = R_PosInf;
    int r = k == sk ? k + 1 : k;
    if (r < n) best = B.us[r] - t;
    int l = k - 1 == sk ? k - 2 : k - 1;
    if (l >= 0 && t - B.us[l] < best) best = t - B.us[l];
    return best;
}

// Distance (u units) from the span lo .. hi to its nearest source: 0 when a
// source lies within it.
inline double nearest_to_span(const Boxes &B, double lo, double hi)
{
    const int n = B.n;
    const int k = static_cast<int>(std::lower_bound(B.us, B.us + n, lo) - B.us);
    if (k < n && B.us[k] <= hi) return 0.0;
    double best = R_PosInf;
    if (k < n) best = B.us[k] - hi;
    if (k > 0 && lo - B.us[k - 1] < best) best = lo - B.us[k - 1];
    return best;
}

// The cut-off (u units) about a target whose nearest source lies `gap`
// away: every source whose kernel weight is within e^-R^2 of the nearest
// one's, i.e. within sqrt(gap^2 + R^2) (scaled), or R where no source lies
// within R.
inline double cut_from(double gap, const Boxes &B, const Accuracy &acc)
{
    const double g = gap * B.inv, R = acc.cut;
    return (g <= R ? std::sqrt(g * g + R * R) : R) * B.scale;
}


} // namespace

void set_series(Series &S, int ns, const double *q, int stride, const int *kmax)
{
    S.ns = ns;
    S.q = q;
    S.stride = stride;
    S.kmax = kmax;
    S.width = 0;
    S.kmax_all = 0;
    for (int s = 0; s < ns; ++s) {
        S.width += kmax[s] + 1;
        if (kmax[s] > S.kmax_all) S.kmax_all = kmax[s];
    }
}

namespace {

// Raw moments of the expanded boxes, stored by box, then power l, then
// vector s (M[l ns + s]), so that the sums run over the vectors side by side.
bool form_moments(const Boxes &B, Series &S, const Accuracy &acc, int threads,
                  Stop &intr)
{
    const int ns = S.ns;
    S.L = acc.terms->Pmax + S.kmax_all;
    const int L = S.L;
    S.moments = transient<double>(static_cast<std::size_t>(B.nexp) * ns * L);
    // Sources in chunks of kChunk: their powers a^l (by l) in scratch, then
    // M_l += sum over the chunk of a^l q, the vectors side by side.
    constexpr int kChunk = 64;
    const std::size_t pstride = padded(static_cast<std::size_t>(kChunk) * L);
    double *pbuf = transient<double>(pstride * threads, false);
    // Blocks of about `limit` sources, a large box cut into pieces that
    // follow each other in order (one block never holds two pieces of a box).
    // The block size grows with the threads, so a box is cut only between
    // its chunks of kChunk sources counted from its first: each moment is
    // then the same sum of the same chunk sums, added in the same order,
    // however the box is cut, and the results do not depend on the number
    // of threads.
    const Groups &g = B.g;
    const int limit = block_size(static_cast<std::size_t>(ns) * L, threads);
    const std::size_t cap = static_cast<std::size_t>(g.count) + B.n / limit + B.n / kChunk + 2;
    int *pb = transient<int>(cap, false), *p0 = transient<int>(cap, false),
        *p1 = transient<int>(cap, false);
    int b = 0, kpos = g.count ? g.start[0] : 0;
    while (b < g.count) {
        int np = 0, cntb = 0;
        while (b < g.count && cntb < limit) {
            if (B.mom[b] < 0) {
                if (++b < g.count) kpos = g.start[b];
                continue;
            }
            const int end = g.start[b + 1];
            int k1 = end;
            if (end - kpos > limit - cntb) {
                // kpos lies on a chunk boundary of the box; so does k1.
                k1 = kpos + (limit - cntb) / kChunk * kChunk;
                if (k1 == kpos) {
                    if (cntb > 0) break;  // the next block starts with this box
                    k1 = end - kpos > kChunk ? kpos + kChunk : end;  // at least one chunk
                }
            }
            pb[np] = b; p0[np] = kpos; p1[np] = k1; ++np;
            cntb += k1 - kpos;
            if (k1 == end) {
                if (++b < g.count) kpos = g.start[b];
            } else {
                kpos = k1;
            }
        }
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
#endif
        for (int pc = 0; pc < np; ++pc) {
            const int bb = pb[pc];
            double *M = S.moments + static_cast<std::size_t>(B.mom[bb]) * ns * L;
            double *pw = pbuf + pstride * thread_id();
            for (int k0 = p0[pc]; k0 < p1[pc]; k0 += kChunk) {
                const int cnt = p1[pc] - k0 < kChunk ? p1[pc] - k0 : kChunk;
                for (int kk = 0; kk < cnt; ++kk) {
                    const double a = (B.us[k0 + kk] - g.centre[bb]) * B.inv;
                    double x = 1.0;
                    for (int l = 0; l < L; ++l) {
                        pw[static_cast<std::size_t>(l) * kChunk + kk] = x;
                        x *= a;
                    }
                }
                const double *Q0 = S.q + static_cast<std::size_t>(S.stride) * k0;
                for (int l = 0; l < L; ++l)
                    add_rows(cnt, pw + static_cast<std::size_t>(l) * kChunk, Q0, S.stride, ns,
                             M + static_cast<std::size_t>(l) * ns);
            }
        }
        if (intr.poll()) return false;
    }
    return true;
}

// Hermite functions h_0 .. h_{count-1} at x, or with `normalised` h_n / n!.
inline void hermite(double x, int count, bool normalised, double *hv)
{
    const Reciprocals &r = recip();
    hv[0] = std::exp(-x * x);
    if (count > 1) hv[1] = 2.0 * x * hv[0];
    if (normalised)
        for (int l = 1; l + 1 < count; ++l) hv[l + 1] = (2.0 * x * hv[l] - 2.0 * hv[l - 1]) * r.inv[l + 1];
    else
        for (int l = 1; l + 1 < count; ++l) hv[l + 1] = 2.0 * x * hv[l] - 2.0 * l * hv[l - 1];
}

// The exact terms of source box b at target t, powers about t + shift,
// leaving out the source at sorted position `self`, added to acc (S.width
// values).
__attribute__((noinline)) void add_direct(const Boxes &B, const Series &S, int b, double t, double shift,
                       int self, double *acc)
{
    const int ns = S.ns;
    for (int k = B.g.start[b]; k < B.g.start[b + 1]; ++k) {
        if (k == self) continue;
        const double dk = B.us[k] - t;
        const double K = std::exp(dk * dk * B.kappa);
        const double d = dk - shift;
        const double *qi = S.q + static_cast<std::size_t>(S.stride) * k;
        double *o = acc;
        for (int s = 0; s < ns; ++s) {
            const double qk = qi[s] * K;
            const int km = S.kmax[s];
            o[0] += qk;
            if (km >= 1) o[1] += qk * d;
            if (km >= 2) o[2] += qk * d * d;
            o += km + 1;
        }
    }
}

// Scratch of one thread: the pair's Hermite functions (2 kMaxP), its
// weighted moments V (kMaxP x width), the point sums E (3 ns), the
// polynomial values of a target (width) and its sums (width).
struct Scratch {
    double *hv, *V, *E, *gval, *acc;
};
inline std::size_t scratch_size(const Series &S)
{
    return padded(2 * static_cast<std::size_t>(kMaxP) + 2 +
                  static_cast<std::size_t>(kMaxP) * S.width +
                  3 * static_cast<std::size_t>(S.ns) + 2 * static_cast<std::size_t>(S.width));
}
inline Scratch scratch_at(double *base, const Series &S)
{
    Scratch sc;
    sc.hv = base;
    sc.V = sc.hv + 2 * kMaxP + 2;
    sc.E = sc.V + static_cast<std::size_t>(kMaxP) * S.width;
    sc.gval = sc.E + 3 * static_cast<std::size_t>(S.ns);
    sc.acc = sc.gval + S.width;
    return sc;
}

// The sums at one target t point by point (opening comment), powers about
// t + shift, leaving out the source at sorted position `self` (-1: none),
// into acc (S.width values,
// zeroed here).
__attribute__((noinline)) void evaluate_point(const Boxes &B, const Series &S, const Accuracy &acc, double t,
                    double shift, int self, double *out, const Scratch &sc)
{
    const int ns = S.ns, L = S.L;
    const Groups &g = B.g;
    const int km_all = S.kmax_all;
    for (int k = 0; k < S.width; ++k) out[k] = 0.0;
    double *E0 = sc.E, *E1 = sc.E + ns, *E2 = sc.E + 2 * ns;
    const double cut = cut_from(nearest_source(B, t, self), B, acc);
    // First box whose last source is within the cut-off below t.
    int b = static_cast<int>(std::lower_bound(g.hi, g.hi + g.count, t - cut) - g.hi);
    const double top = t + cut;
    const int own = self >= 0 ? g.box[self] : -1;
    const double s2 = B.scale * B.scale;
    for (; b < g.count && g.lo[b] <= top; ++b) {
        // The target's own box, when its term is left out and the box is
        // small, is summed directly: subtracting the term from the expansion
        // would cancel badly where the others in the box weigh little
        // against it.
        if (B.mom[b] < 0 || (b == own && g.size(b) <= kLooDirect)) {
            add_direct(B, S, b, t, shift, self, out);
            continue;
        }
        const double x = (t - g.centre[b]) * B.inv;
        const int P = (*acc.terms)(std::fabs(x), g.half[b]);
        double *c = sc.hv;
        hermite(x, P, true, c);
        const double *M = S.moments + static_cast<std::size_t>(B.mom[b]) * ns * L;
        // E_m = sum_k c_k M_{k+m}, the vectors side by side.
        for (int s = 0; s < ns; ++s) E0[s] = E1[s] = E2[s] = 0.0;
        for (int mm = 0; mm <= km_all; ++mm)
            add_rows(P, c, M + static_cast<std::size_t>(mm) * ns, ns, ns, sc.E + mm * ns);
        // The expansion's own value of the left-out term.
        if (b == own) {
            const double aself = (B.us[self] - g.centre[b]) * B.inv;
            double sum = 0.0, pw = 1.0;
            for (int k = 0; k < P; ++k) { sum += c[k] * pw; pw *= aself; }
            const double *qself = S.q + static_cast<std::size_t>(S.stride) * self;
            for (int s = 0; s < ns; ++s) {
                const double qs = qself[s] * sum;
                E0[s] -= qs;
                E1[s] -= qs * aself;
                E2[s] -= qs * aself * aself;
            }
        }
        const double tau = (t + shift - g.centre[b]) * B.inv;  // t + shift, scaled, from the centre
        double *o = out;
        for (int s = 0; s < ns; ++s) {
            const int km = S.kmax[s];
            o[0] += E0[s];
            if (km >= 1) o[1] += B.scale * (E1[s] - tau * E0[s]);
            if (km >= 2) o[2] += s2 * (E2[s] - 2.0 * tau * E1[s] + tau * tau * E0[s]);
            o += km + 1;
        }
    }
}

// The translated polynomial of target box tb (centre t_C, half-width r_T):
// G (kMaxP x width, row k = the coefficient of b^k for every output, powers
// about t_C) from every expanded source box within `cut` (u units) of the
// box, whose range [*sb0, *sb1) is returned with the number of terms *Pt
// and the span [*db0, *db1) of the direct boxes in it (empty: db0 = db1),
// which its targets sum term by term.
__attribute__((noinline)) void translate_box(const Boxes &B, const Groups &T, const Series &S, const Accuracy &acc,
                   int tb, double cut, double *G, int *sb0, int *sb1, int *Pt,
                   int *db0, int *db1, const Scratch &sc)
{
    const int ns = S.ns, L = S.L, width = S.width;
    const Groups &g = B.g;
    const Reciprocals &r = recip();
    for (std::size_t k = 0; k < static_cast<std::size_t>(kMaxP) * width; ++k) G[k] = 0.0;
    const double cT = T.centre[tb], rT = T.half[tb];
    int b = static_cast<int>(std::lower_bound(g.hi, g.hi + g.count, T.lo[tb] - cut) - g.hi);
    *sb0 = b;
    const double top = T.hi[tb] + cut;
    int pt = 1;
    double *hv = sc.hv, *V = sc.V;
    *db0 = *db1 = b;
    for (; b < g.count && g.lo[b] <= top; ++b) {
        if (B.mom[b] < 0) {
            if (*db0 == *db1) *db0 = b;
            *db1 = b + 1;
            continue;
        }
        const double D = (cT - g.centre[b]) * B.inv;
        const int P = (*acc.terms)(std::fabs(D), rT + g.half[b]);
        if (P > pt) pt = P;
        hermite(D, 2 * P - 1, false, hv);
        // V_n = (moments of q (a - D)^m) / n!, the outputs side by side.
        const double *M = S.moments + static_cast<std::size_t>(B.mom[b]) * ns * L;
        for (int nn = 0; nn < P; ++nn) {
            const double *Mn = M + static_cast<std::size_t>(nn) * ns;
            double *Vn = V + static_cast<std::size_t>(nn) * width;
            const double f = r.invfact[nn];
            int o = 0;
            for (int s = 0; s < ns; ++s) {
                const int km = S.kmax[s];
                const double m0 = Mn[s];
                Vn[o] = f * m0;
                if (km >= 1) {
                    const double m1 = Mn[ns + s];
                    Vn[o + 1] = f * (m1 - D * m0);
                    if (km >= 2) Vn[o + 2] = f * (Mn[2 * ns + s] - 2.0 * D * m1 + D * D * m0);
                }
                o += km + 1;
            }
        }
        // G_k += sum_{n < P - k} h_{n+k}(D) V_n (the Hankel product).
        for (int k = 0; k < P; ++k)
            add_rows(P - k, hv + k, V, width, width, G + static_cast<std::size_t>(k) * width);
    }
    *sb1 = b;
    for (int k = 0; k < pt; ++k) {
        const double f = (k % 2 ? -1.0 : 1.0) * r.invfact[k];
        double *Gk = G + static_cast<std::size_t>(k) * width;
        for (int o = 0; o < width; ++o) Gk[o] *= f;
    }
    *Pt = pt;
}

// The sums at one target of a translated box: the box polynomial G (Pt
// terms) at t, the direct source boxes of [sb0, sb1) (all within [db0,
// db1)), the own term taken out, powers about t + shift; into out (S.width
// values).
__attribute__((noinline)) void evaluate_taylor(const Boxes &B, const Groups &T, const Series &S, int tb,
                     const double *G, int Pt, int sb0, int sb1, int db0, int db1, double t,
                     double shift, int self, double *out, const Scratch &sc)
{
    const int ns = S.ns, width = S.width;
    const double cT = T.centre[tb];
    const double bT = (t - cT) * B.inv;
    double *gv = sc.gval, *bk = sc.hv;
    // sum_k G_k b^k, the outputs side by side (|b| <= r: the terms fall).
    bk[0] = 1.0;
    for (int k = 1; k < Pt; ++k) bk[k] = bk[k - 1] * bT;
    for (int o = 0; o < width; ++o) gv[o] = 0.0;
    add_rows(Pt, bk, G, width, width, gv);
    if (self >= 0) {
        const int ob = B.g.box[self];
        if (B.mom[ob] >= 0 && ob >= sb0 && ob < sb1) {
            const double bs = (B.us[self] - cT) * B.inv;
            const double *qself = S.q + static_cast<std::size_t>(S.stride) * self;
            int o = 0;
            for (int s = 0; s < ns; ++s) {
                const int km = S.kmax[s];
                const double qs = qself[s];
                gv[o] -= qs;
                if (km >= 1) gv[o + 1] -= qs * bs;
                if (km >= 2) gv[o + 2] -= qs * bs * bs;
                o += km + 1;
            }
        }
    }
    const double sig = (t + shift - cT) * B.inv;
    const double s2 = B.scale * B.scale;
    int o = 0;
    for (int s = 0; s < ns; ++s) {
        const int km = S.kmax[s];
        const double g0 = gv[o];
        out[o] = g0;
        if (km >= 1) {
            const double g1 = gv[o + 1];
            out[o + 1] = B.scale * (g1 - sig * g0);
            if (km >= 2) out[o + 2] = s2 * (gv[o + 2] - 2.0 * sig * g1 + sig * sig * g0);
        }
        o += km + 1;
    }
    for (int b = db0; b < db1; ++b)
        if (B.mom[b] < 0) add_direct(B, S, b, t, shift, self, out);
}


// The sums at the targets T (points T.x), powers about t + shift (shift
// NULL: 0; by point or by sorted position as the layout of out), leaving
// each target's own observation out with leave_out (targets = sources, in
// the same sorted order).  FALSE when interrupted.  Its scratch (the
// moments of S among it) is released before it returns.
bool transform_sums(const Boxes &B, const Groups &T, int m, Series &S, const Accuracy &acc,
                    const double *shift, bool leave_out, int threads, double *out,
                    Stop &intr, Layout layout)
{
    if (!form_moments(B, S, acc, threads, intr)) return false;
    const int width = S.width;
    const std::size_t gsize = static_cast<std::size_t>(kMaxP) * width;
    // Blocks of target boxes: at most nbox translated boxes (their
    // polynomials held at once) and about `chunk` targets, evaluated in
    // chunks of that many; the master thread polls between the parts.
    const int chunk = block_size(static_cast<std::size_t>(width) * 48 + 64, threads);
    const int nbox = block_size(static_cast<std::size_t>(width) * 57 * 600 + 1, threads);
    const std::size_t sstride = scratch_size(S);
    double *sbuf = transient<double>(sstride * threads, false);
    double *Gbuf = transient<double>(gsize * nbox, false);
    // sb0, sb1, Pt, db0, db1 of each translated box
    int *info = transient<int>(5 * static_cast<std::size_t>(nbox), false);
    int *slot = transient<int>(T.count, false);
    int *tay = transient<int>(nbox, false);
    double *cuts = transient<double>(nbox, false);
    for (int b = 0; b < T.count;) {
        int e = b, ntay = 0, ntarg = 0;
        while (e < T.count && ntay < nbox && ntarg < chunk) {
            // A box gets a polynomial when it holds enough targets and a
            // source lies within kNearBox of it (leaving out, one besides
            // each target's own: two targets); the cut-off then reaches as
            // far as for its nearest target (cut_from).
            const int sz = T.size(e);
            bool poly = sz >= B.taylor && !(leave_out && sz < 2);
            double gap = 0.0;
            if (poly) {
                gap = nearest_to_span(B, T.lo[e], T.hi[e]);
                poly = gap * B.inv <= kNearBox;
            }
            slot[e] = poly ? ntay : -1;
            if (poly) {
                cuts[ntay] = cut_from(gap, B, acc);
                tay[ntay++] = e;
            }
            ntarg += sz;
            ++e;
        }
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
#endif
        for (int k = 0; k < ntay; ++k) {
            const Scratch sc = scratch_at(sbuf + sstride * thread_id(), S);
            int *in = info + 5 * static_cast<std::size_t>(k);
            translate_box(B, T, S, acc, tay[k], cuts[k], Gbuf + gsize * k, in, in + 1, in + 2,
                          in + 3, in + 4, sc);
        }
        if (intr.poll()) return false;
        const int p0 = T.start[b], p1 = T.start[e];
        for (int k0 = p0; k0 < p1; k0 += chunk) {
            const int k1 = k0 + chunk < p1 ? k0 + chunk : p1;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 64)
#endif
            for (int k = k0; k < k1; ++k) {
                const Scratch sc = scratch_at(sbuf + sstride * thread_id(), S);
                const int tb = T.box[k];
                const int at = layout == Layout::ByPoint ? T.ord[k] : k;
                const double t = T.xs[k], sh = shift ? shift[at] : 0.0;
                const int self = leave_out ? k : -1;
                double *o = layout == Layout::SortedColumns
                                ? sc.acc : out + static_cast<std::size_t>(width) * at;
                const int sl = slot[tb];
                bool poly = sl >= 0;
                if (poly && shift && !(std::fabs((t + sh - T.centre[tb]) * B.inv) <= kShiftMax))
                    poly = false;
                if (poly && self >= 0) {
                    const int ob = B.g.box[self];
                    if (B.mom[ob] >= 0 && B.g.size(ob) <= kLooDirect) poly = false;
                }
                if (poly) {
                    const int *in = info + 5 * static_cast<std::size_t>(sl);
                    evaluate_taylor(B, T, S, tb, Gbuf + gsize * sl, in[2], in[0], in[1], in[3],
                                    in[4], t, sh,
                                    self, o, sc);
                } else {
                    evaluate_point(B, S, acc, t, sh, self, o, sc);
                }
                if (layout == Layout::SortedColumns)
                    for (int c = 0; c < width; ++c) out[k + static_cast<std::size_t>(m) * c] = o[c];
            }
            if (intr.poll()) return false;
        }
        b = e;
    }
    return true;
}

} // namespace

bool transform(const Boxes &B, const Groups &T, int m, Series &S, const Accuracy &acc,
               const double *shift, bool leave_out, int threads, double *out,
               Stop &intr, Layout layout)
{
    const void *mark = vmaxget();
    const bool ok = transform_sums(B, T, m, S, acc, shift, leave_out, threads, out, intr,
                                   layout);
    vmaxset(mark);
    S.moments = nullptr;
    return ok;
}

// The columns of q (n x ns, by observation) by sorted position, side by
// side: a column at a time, so that the reads stay within one column.
double *sorted_rows(const Boxes &B, const double *q, int ns, Heap &heap)
{
    const int n = B.n;
    double *qs = heap.take<double>(static_cast<std::size_t>(n) * ns, false);
    for (int s = 0; s < ns; ++s) {
        const double *col = q + static_cast<std::size_t>(n) * s;
        for (int k = 0; k < n; ++k) qs[static_cast<std::size_t>(ns) * k + s] = col[B.ord[k]];
    }
    return qs;
}

// Target boxes of m points t (sorted into `ord`, allocated here), cut as the
// sources are.
void target_groups(int m, const double *t, const Boxes &B, Groups &T, Heap &heap)
{
    int *ord = heap.take<int>(m, false);
    double *ts = heap.take<double>(m, false);
    sort_order(m, t, ord, ts, heap);
    make_groups(m, t, ord, ts, box_width(B.scale), B.inv, T, heap);
}

} // namespace fast
} // namespace sparseindex
