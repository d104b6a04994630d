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
#include "frame.h"

using sparseindex::at;
using sparseindex::extent;
using sparseindex::kL;
using sparseindex::square;

extern "C" {

void cal_xwx_xwy(const int *n, const int *p, const double *y, const double *X,
                 const double *W, const double *a, const double *b, double *G,
                 double *c)
{
    const int nn = *n, np = *p;
    double *d = sparseindex::scratch<double>(extent(np));
    for (std::size_t k = 0; k < square(np); ++k) G[k] = 0.0;
    for (int k = 0; k < np; ++k) c[k] = 0.0;

    // BLAS rejects a leading dimension of 0: with no predictor there is
    // nothing to accumulate.
    if (np >= 1) {
        const int inc = 1;
        // Each unordered pair {i, j} is visited once.  Its two terms, i in
        // the fit centred at j (direction d = X_i - X_j, slope b_j, weight
        // W(i, j)) and j in the fit centred at i (direction -d, slope b_i,
        // weight W(j, i)), share one rank-one update of the lower triangle
        // and one vector update; the second term of e changes sign with d.
        for (int i = 0; i < nn; ++i) {
            const double bi = R_finite(b[i]) ? b[i] : 0.0;
            const double bi2 = bi * bi;
            for (int j = 0; j < i; ++j) {
                const double bj = R_finite(b[j]) ? b[j] : 0.0;
                for (int k = 0; k < np; ++k) d[k] = X[at(i, k, nn)] - X[at(j, k, nn)];
                const double wij = W[at(i, j, nn)], wji = W[at(j, i, nn)];
                const double g = bi2 * wji + bj * bj * wij;
                F77_CALL(dsyr)(kL, p, &g, d, &inc, G, p FCONE);
                const double e = (y[i] - a[j]) * wij * bj - (y[j] - a[i]) * wji * bi;
                F77_CALL(daxpy)(p, &e, d, &inc, c, &inc);
            }
        }
    }
    fill_sym_mat(p, G);
    sparseindex::release(d);
}

} // extern "C"
