// Plain, weighted and centred sums.  Every sum runs in one double from 0.0,
// adding terms in ascending index order with no compensation or blocking, so
// that results are reproducible bit for bit and the formulas elsewhere in the
// library can be written in terms of them.  Counts of zero or less give 0.0
// and read nothing.
#include "frame.h"

#include <cmath>

extern "C" {

double sum(const int *n, const double *x)
{
    double s = 0.0;
    for (int i = 0; i < *n; ++i) s += x[i];
    return s;
}

double sum2(const int *n, const double *x, const double *w)
{
    double s = 0.0;
    for (int i = 0; i < *n; ++i) s += x[i] * w[i];
    return s;
}

double sum3(const int *n, const double *x, const double *v, const double *w)
{
    double s = 0.0;
    for (int i = 0; i < *n; ++i) s += (x[i] * v[i]) * w[i];
    return s;
}

double sum3Ctr(const int *n, const double *x, const double *xbar,
               const double *v, const double *vbar, const double *w)
{
    double s = 0.0;
    if (*n <= 0) return s;
    const double xc = *xbar, vc = *vbar;
    for (int i = 0; i < *n; ++i) s += ((x[i] - xc) * (v[i] - vc)) * w[i];
    return s;
}

double sumabs(const int *n, const double *x)
{
    double s = 0.0;
    for (int i = 0; i < *n; ++i) s += std::fabs(x[i]);
    return s;
}

// Sum of squares of n terms lying inc elements apart: with inc equal to the
// leading dimension of a matrix, the squares along one of its rows.
double sumsqx(const int *n, const double *x, const int *inc)
{
    double s = 0.0;
    if (*n <= 0) return s;
    const std::ptrdiff_t stride = *inc;
    for (std::ptrdiff_t k = 0; k < *n; ++k) {
        const double t = x[k * stride];
        s += t * t;
    }
    return s;
}

} // extern "C"

namespace {

// The sums of a block of kBlock x kBlock entries of G, columns i0.. and
// j0.., run side by side: each entry keeps its own accumulator from 0.0 and
// receives its terms in ascending k, formed as in sum3Ctr, so every entry is
// the very sum sum3Ctr returns, bit for bit.  Running the independent sums
// together spares the latency of one long chain of additions and reads each
// centred value once per block instead of once per entry.
constexpr int kBlock = 4;

// Two doubles operated on side by side (GCC and Clang vector extension;
// each lane is rounded exactly as the scalar operation).
typedef double pair_t __attribute__((vector_size(2 * sizeof(double))));

void centred_block(int n, int ld, const double *X, const double *xbar,
                   const double *w, int i0, int j0, double out[kBlock][kBlock])
{
    using sparseindex::at;
    const double *xi[kBlock], *xj[kBlock];
    for (int t = 0; t < kBlock; ++t) {
        xi[t] = X + at(0, i0 + t, ld);
        xj[t] = X + at(0, j0 + t, ld);
    }
    const double ci0 = xbar[i0], ci1 = xbar[i0 + 1], ci2 = xbar[i0 + 2],
                 ci3 = xbar[i0 + 3];
    const pair_t cj01 = {xbar[j0], xbar[j0 + 1]}, cj23 = {xbar[j0 + 2], xbar[j0 + 3]};
    // Entry (t, u) of the block is lane u % 2 of a<t><u / 2>; written out,
    // so that all eight stay in registers.
    pair_t a00 = {}, a01 = {}, a10 = {}, a11 = {}, a20 = {}, a21 = {}, a30 = {},
           a31 = {};
    for (int k = 0; k < n; ++k) {
        const pair_t dj01 = pair_t{xj[0][k], xj[1][k]} - cj01;
        const pair_t dj23 = pair_t{xj[2][k], xj[3][k]} - cj23;
        const double d0 = xi[0][k] - ci0, d1 = xi[1][k] - ci1,
                     d2 = xi[2][k] - ci2, d3 = xi[3][k] - ci3;
        const double wk = w[k];
        a00 += (d0 * dj01) * wk;
        a01 += (d0 * dj23) * wk;
        a10 += (d1 * dj01) * wk;
        a11 += (d1 * dj23) * wk;
        a20 += (d2 * dj01) * wk;
        a21 += (d2 * dj23) * wk;
        a30 += (d3 * dj01) * wk;
        a31 += (d3 * dj23) * wk;
    }
    const pair_t acc[kBlock][2] = {{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}};
    for (int t = 0; t < kBlock; ++t)
        for (int u = 0; u < kBlock; ++u) out[t][u] = acc[t][u / 2][u % 2];
}

// The blocks that cover p >= kBlock columns: block b starts at column
// kBlock b, and when kBlock does not divide p a last block ends at column
// p - 1, overlapping the one before it.  Sums in the overlap are formed
// twice, bit for bit the same.
int block_count(int np) { return np / kBlock + (np % kBlock != 0); }

int block_start(int np, int b) { return b < np / kBlock ? kBlock * b : np - kBlock; }

// c[j] = sum_i ((X[i,j] - xbar[j]) * (y[i] - ybar)) * w[i]: the sums of
// sum3Ctr, kBlock columns side by side, each with its own accumulator and
// its terms in ascending i.  p >= kBlock and n >= 1.
void centred_columns(int n, int np, const double *X, const double *xbar,
                     const double *y, double ybar, const double *w, double *c)
{
    using sparseindex::at;
    for (int b = 0; b < block_count(np); ++b) {
        const int j0 = block_start(np, b);
        const double *x0 = X + at(0, j0, n), *x1 = X + at(0, j0 + 1, n),
                     *x2 = X + at(0, j0 + 2, n), *x3 = X + at(0, j0 + 3, n);
        const pair_t c01 = {xbar[j0], xbar[j0 + 1]}, c23 = {xbar[j0 + 2], xbar[j0 + 3]};
        pair_t a01 = {}, a23 = {};
        for (int k = 0; k < n; ++k) {
            const double yk = y[k] - ybar, wk = w[k];
            a01 += ((pair_t{x0[k], x1[k]} - c01) * yk) * wk;
            a23 += ((pair_t{x2[k], x3[k]} - c23) * yk) * wk;
        }
        c[j0] = a01[0];
        c[j0 + 1] = a01[1];
        c[j0 + 2] = a23[0];
        c[j0 + 3] = a23[1];
    }
}

} // namespace

extern "C" {

// c[j] = sum_i ((X[i,j] - xbar[j]) * (y[i] - ybar)) * w[i], each c[j] the
// sum sum3Ctr returns for column j.
void sumwMatVecCtr(const int *n, const int *p, const double *X,
                   const double *xbar, const double *y, const double *ybar,
                   const double *w, double *c)
{
    using sparseindex::at;
    if (*n >= 1 && *p >= kBlock) {
        centred_columns(*n, *p, X, xbar, y, *ybar, w, c);
        return;
    }
    for (int j = 0; j < *p; ++j)
        c[j] = sum3Ctr(n, X + at(0, j, *n), xbar + j, y, ybar, w);
}

// G[i,j] = G[j,i] = sum_k ((X[k,i] - xbar[i]) * (X[k,j] - xbar[j])) * w[k].
// Each distinct sum is stored in both triangles, so G is symmetric bit for
// bit.  The columns are covered by blocks of kBlock (the last one
// overlapping its neighbour when kBlock does not divide p) whose sums
// centred_block forms side by side; a diagonal block, and the overlap, form
// a few sums twice, the same bit for bit.  Fewer than kBlock columns take
// sum3Ctr.
void sumwMatMatCtr(const int *n, const int *p, const double *X,
                   const double *xbar, const double *w, double *G)
{
    using sparseindex::at;
    const int np = *p;
    if (np <= 0) return;
    if (*n < 1 || np < kBlock) {
        for (int i = 0; i < np; ++i) {
            for (int j = i; j < np; ++j) {
                const double g = sum3Ctr(n, X + at(0, i, *n), xbar + i,
                                         X + at(0, j, *n), xbar + j, w);
                G[at(i, j, np)] = g;
                G[at(j, i, np)] = g;
            }
        }
        return;
    }
    const int count = block_count(np);
    double acc[kBlock][kBlock];
    for (int a = 0; a < count; ++a) {
        for (int b = a; b < count; ++b) {
            const int i0 = block_start(np, a), j0 = block_start(np, b);
            centred_block(*n, *n, X, xbar, w, i0, j0, acc);
            for (int t = 0; t < kBlock; ++t) {
                for (int u = 0; u < kBlock; ++u) {
                    const int i = i0 + t, j = j0 + u;
                    if (j < i) continue;
                    G[at(i, j, np)] = acc[t][u];
                    G[at(j, i, np)] = acc[t][u];
                }
            }
        }
    }
}

} // extern "C"
