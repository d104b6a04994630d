// Normal equations of the index half-step.  Given a local line
// a_j + b_j (u - u_j) centred at every observation j and the local weights
// W (column j: the weights of the fit centred at j), the direction beta that
// minimises
//
//     sum_j sum_i W(i, j) (y_i - a_j - b_j (X_i - X_j)' beta)^2
//
// solves G beta = c with
//
//     G = sum_j sum_i W(i, j) b_j^2 (X_i - X_j)(X_i - X_j)'
//     c = sum_j sum_i W(i, j) b_j (y_i - a_j) (X_i - X_j).
//
// W need not be symmetric (its columns are usually scaled to sum 1), so both
// W(i, j) and W(j, i) are read.  A slope that is not finite marks a local fit
// without spread and is read as 0.
//
// Each unordered pair {i, j}, i > j, carries the two terms of i in the fit
// centred at j (direction d = X_i - X_j, slope b_j, weight W(i, j)) and of j
// in the fit centred at i (direction -d, slope b_i, weight W(j, i)):
//
//     g_ij = b_i^2 W(j, i) + b_j^2 W(i, j),
//     e_ij = (y_i - a_j) W(i, j) b_j - (y_j - a_i) W(j, i) b_i,
//
// and G = sum_{i>j} g_ij d d',  c = sum_{i>j} e_ij d.
//
// Accumulated pair by pair this costs a rank-one update of a p x p triangle
// per pair, O(n^2 p^2).  The same sums factor through the graph Laplacian of
// the symmetric pair weights g: with M_i = sum_{j != i} g_ij (X_i - X_j),
//
//     G = sum_i M_i X_i' = sum_i M_i (X_i - xbar)',
//
// because the two ordered terms of a pair, g d X_i' and -g d X_j', add up to
// g d d'; and because sum_i M_i = 0, any centre may be taken off X, which
// keeps the products of the size of the differences rather than of X itself.
// In the same way c = sum_i q_i (X_i - xbar) with q_i = sum_j e_ij - sum_j
// e_ji.  M costs O(n^2 p) (each difference is formed once, as in the pairwise
// sums) and the two products O(n p^2).  The result equals the pairwise sums
// to rounding; G is made exactly symmetric by averaging its two triangles.
//
// Non-finite values: in the pairwise sums a NaN or infinity among the
// predictors, responses, intercepts or weights reaches G and c through the
// pairs and BLAS updates that use it.  The factored form would spread it
// differently, so whenever an input or a result of the factored form is not
// finite the pairwise sums are computed instead, and non-finite values reach
// G and c exactly as they do there.
#include <algorithm>

#include "frame.h"

using sparseindex::at;
using sparseindex::extent;
using sparseindex::kL;
using sparseindex::kN;
using sparseindex::kT;
using sparseindex::square;

namespace {

inline double finite_slope(double b) { return R_finite(b) ? b : 0.0; }

// The pairwise sums: one rank-one update of the lower triangle and one vector
// update per unordered pair, then the mirror.  G and c are zero on entry.
void pairwise_sums(int nn, const int *p, const double *y, const double *X,
                   const double *W, const double *a, const double *b,
                   double *G, double *c)
{
    const int inc = 1;
    double *d = sparseindex::scratch<double>(extent(*p));
    for (int i = 0; i < nn; ++i) {
        const double bi = finite_slope(b[i]);
        const double bi2 = bi * bi;
        for (int j = 0; j < i; ++j) {
            const double bj = finite_slope(b[j]);
            for (int k = 0; k < *p; ++k) d[k] = X[at(i, k, nn)] - X[at(j, k, nn)];
            const double wij = W[at(i, j, nn)], wji = W[at(j, i, nn)];
            const double g = bi2 * wji + bj * bj * wij;
            F77_CALL(dsyr)(kL, p, &g, d, &inc, G, p FCONE);
            const double e = (y[i] - a[j]) * wij * bj - (y[j] - a[i]) * wji * bi;
            F77_CALL(daxpy)(p, &e, d, &inc, c, &inc);
        }
    }
    fill_sym_mat(p, G);
    sparseindex::release(d);
}

// Rows of X and of M are stored contiguously, padded to a multiple of this
// many elements (the padding stays 0), so that the update of a pair runs in
// fixed-size blocks the compiler turns into vector instructions.
constexpr int kLane = 4;

// mi += g (xi - xj), mj -= g (xi - xj), over pp elements, pp % kLane == 0.
inline void pair_update(int pp, double g, const double *__restrict xi,
                        const double *__restrict xj, double *__restrict mi,
                        double *__restrict mj)
{
    for (int k = 0; k < pp; k += kLane) {
        for (int t = 0; t < kLane; ++t) {
            const double gd = g * (xi[k + t] - xj[k + t]);
            mi[k + t] += gd;
            mj[k + t] -= gd;
        }
    }
}

bool all_finite(std::size_t count, const double *x)
{
    for (std::size_t k = 0; k < count; ++k)
        if (!R_finite(x[k])) return false;
    return true;
}

// The factored sums; false (with G and c to be discarded) when a value on the
// way is not finite.  nn >= 2 and p >= 1.
bool factored_sums(int nn, const int *p, const double *y, const double *X,
                   const double *W, const double *a, const double *b,
                   double *G, double *c)
{
    const int np = *p;
    if (!all_finite(extent(nn) * extent(np), X) || !all_finite(extent(nn), y) ||
        !all_finite(extent(nn), a))
        return false;

    const int pp = (np + kLane - 1) / kLane * kLane;
    const std::size_t rows = extent(nn) * extent(pp);
    double *Xr = sparseindex::scratch<double>(rows);  // row i at pp * i
    double *M = sparseindex::scratch<double>(rows);
    double *q = sparseindex::scratch<double>(extent(nn));
    double *bf = sparseindex::scratch<double>(extent(nn));
    for (int i = 0; i < nn; ++i) {
        bf[i] = finite_slope(b[i]);
        for (int k = 0; k < np; ++k) Xr[at(k, i, pp)] = X[at(i, k, nn)];
    }

    // Pairs i > j in square tiles, so that both W(i, j) and W(j, i) of a
    // tile come from a few cache lines.
    constexpr int kTile = 64;
    for (int i0 = 0; i0 < nn; i0 += kTile) {
        const int i1 = std::min(nn, i0 + kTile);
        for (int j0 = 0; j0 < i1; j0 += kTile) {
            for (int i = i0; i < i1; ++i) {
                const double bi = bf[i], bi2 = bi * bi, yi = y[i], ai = a[i];
                const double *xi = Xr + at(0, i, pp);
                double *mi = M + at(0, i, pp);
                const double *wi = W + at(0, i, nn);  // wi[j] = W(j, i)
                const int j1 = std::min(i, j0 + kTile);
                double qi = 0.0;
                for (int j = j0; j < j1; ++j) {
                    const double wij = W[at(i, j, nn)], wji = wi[j], bj = bf[j];
                    const double g = bi2 * wji + bj * bj * wij;
                    const double e = (yi - a[j]) * wij * bj - (y[j] - ai) * wji * bi;
                    qi += e;
                    q[j] -= e;
                    if (g != 0.0)
                        pair_update(pp, g, xi, Xr + at(0, j, pp), mi, M + at(0, j, pp));
                }
                q[i] += qi;
            }
        }
    }

    // Centre the rows of X, then G = M' Xc and c = Xc' q.
    for (int k = 0; k < np; ++k) {
        const double xbar = sum(&nn, X + at(0, k, nn)) / nn;
        for (int i = 0; i < nn; ++i) Xr[at(k, i, pp)] -= xbar;
    }
    F77_CALL(dgemm)(kN, kT, p, p, &nn, &dONE, M, &pp, Xr, &pp, &dZERO, G, p
                    FCONE FCONE);
    F77_CALL(dgemv)(kN, p, &nn, &dONE, Xr, &pp, q, &ONE, &dZERO, c, &ONE FCONE);
    for (int s = 0; s < np; ++s) {
        for (int r = s + 1; r < np; ++r) {
            const double v = 0.5 * (G[at(r, s, np)] + G[at(s, r, np)]);
            G[at(r, s, np)] = v;
            G[at(s, r, np)] = v;
        }
    }

    sparseindex::release(bf);
    sparseindex::release(q);
    sparseindex::release(M);
    sparseindex::release(Xr);
    return all_finite(square(np), G) && all_finite(extent(np), c);
}

} // namespace

extern "C" {

void cal_xwx_xwy(const int *n, const int *p, const double *y, const double *X,
                 const double *W, const double *a, const double *b, double *G,
                 double *c)
{
    const int nn = *n, np = *p;
    for (std::size_t k = 0; k < square(np); ++k) G[k] = 0.0;
    for (int k = 0; k < np; ++k) c[k] = 0.0;
    // No pair, or no predictor (BLAS rejects a leading dimension of 0):
    // nothing to accumulate.
    if (nn < 2 || np < 1) return;
    if (factored_sums(nn, p, y, X, W, a, b, G, c)) return;
    for (std::size_t k = 0; k < square(np); ++k) G[k] = 0.0;
    for (int k = 0; k < np; ++k) c[k] = 0.0;
    pairwise_sums(nn, p, y, X, W, a, b, G, c);
}

} // extern "C"
