// Gaussian kernel weights and Nadaraya-Watson kernel regression.
//
// The weight of a squared distance s at bandwidth h is exp(s * kappa) with
// kappa = -1/(2 h^2), formed once per call.  There is no normalising
// constant, so the weight at distance 0 is exactly 1, and no cut-off radius.
// kappa depends on h only through h^2: h and -h give the same weights.
#include "frame.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

using sparseindex::at;

extern "C" {

// wvec[i] = exp(|X[i, ] - x0|^2 * kappa) for every row i of the n x p matrix
// X; coordinate k of x0 lies at x0[k * incx0], so that a row of a
// column-major matrix can serve as the centre.
void calwvec(const int *n, const int *p, const double *X, const double *h,
             const double *x0, const int *incx0, double *wvec)
{
    const double kappa = (-0.5 / *h) / *h;
    const int nn = *n, np = *p;
    const std::ptrdiff_t inc = *incx0;
    for (int i = 0; i < nn; ++i) {
        double s = 0.0;
        for (int k = 0; k < np; ++k) {
            const double d = X[at(i, k, nn)] - x0[k * inc];
            s += d * d;
        }
        wvec[i] = std::exp(s * kappa);
    }
}

// The local weight matrix: W(i, j) = W(j, i) = exp((u_i - u_j)^2 * kappa)
// off the diagonal, one exponential per unordered pair, so that W is
// symmetric bit for bit; the diagonal is 1 when selfweight is nonzero and 0
// otherwise.  W is not normalised.
//
// The pairs (i, j), j < i, are visited in square tiles: within a tile the
// value goes down column i (contiguous) and across row i (stride n), and the
// few hundred cache lines that the row stores touch stay in cache until the
// neighbouring rows have filled them.  Visiting all rows i in turn instead
// would fetch a new cache line for almost every mirrored store once W
// outgrows the cache.  Each element is a function of its pair alone, so the
// order of the visits does not change a bit of W.
void uniweight(const int *n, const double *u, const double *h,
               const int *selfweight, double *W)
{
    constexpr int kTile = 256;
    const double kappa = -0.5 / (*h * *h);
    const int nn = *n;
    for (int i0 = 1, i1; i0 < nn; i0 = i1) {
        i1 = i0 + std::min(kTile, nn - i0);
        for (int j0 = 0, j1; j0 < i1 - 1; j0 = j1) {
            j1 = j0 + std::min(kTile, i1 - 1 - j0);
            for (int i = std::max(i0, j0 + 1); i < i1; ++i) {
                const double ui = u[i];
                double *col_i = W + at(0, i, nn);   // W(j, i) = col_i[j]
                const int jend = std::min(j1, i);
                for (int j = j0; j < jend; ++j) {
                    const double d = ui - u[j];
                    const double v = std::exp(d * d * kappa);
                    col_i[j] = v;
                    W[at(i, j, nn)] = v;
                }
            }
        }
    }
    const double diag = *selfweight != 0 ? 1.0 : 0.0;
    for (int i = 0; i < nn; ++i) W[at(i, i, nn)] = diag;
}

// yhat[i] = sum_j K_ij w_j y_j / sum_j K_ij w_j, with K_ij the kernel weight
// of observation j (row j of the n x p matrix X) about row i of the m x p
// matrix X0.  A point whose weights all vanish (all w_j zero, every kernel
// weight underflowed, or n <= 0) gets 0/0 = NaN.
void kernelreg(const int *n, const int *p, const double *y, const double *X,
               const double *h, const double *w, const int *m,
               const double *X0, double *yhat)
{
    const double kappa = (-0.5 / *h) / *h;
    const int nn = *n, np = *p, nm = *m;
    for (int i = 0; i < nm; ++i) {
        double num = 0.0, den = 0.0;
        for (int j = 0; j < nn; ++j) {
            double s = 0.0;
            for (int k = 0; k < np; ++k) {
                const double d = X[at(j, k, nn)] - X0[at(i, k, nm)];
                s += d * d;
            }
            const double t = std::exp(s * kappa) * w[j];
            num += t * y[j];
            den += t;
        }
        yhat[i] = num / den;
    }
}

} // extern "C"
