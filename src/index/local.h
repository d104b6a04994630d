// The start of every whole single-index iteration: the index u = X beta and
// the local weight matrix W over it, each column scaled to sum 1.
#ifndef SPARSEINDEX_INDEX_LOCAL_H
#define SPARSEINDEX_INDEX_LOCAL_H

#include "frame.h"

namespace sparseindex {
namespace {

// u (n) and W (n x n) are caller scratch, zero-filled.  beta is read here and
// nowhere later, so the caller may write the new direction over it.
inline void scaled_local_weights(const int *n, const int *p, const double *X,
                                 const double *h, const double *beta,
                                 const int *selfweight, double *u, double *W)
{
    // u = X beta.  BLAS rejects a leading dimension of 0; with no predictor
    // the zero-filled u is already X beta.
    if (*n >= 1 && *p >= 1)
        F77_CALL(dgemv)(kN, n, p, &dONE, X, n, beta, &ONE, &dZERO, u, &ONE FCONE);
    uniweight(n, u, h, selfweight, W);
    colScale(n, n, W, &dONE);
}

// The index half-step of the lasso forms: the normal equations G beta = c of
// the local lines, solved by the lasso at the given level.
inline void lasso_index_step(const int *n, const int *p, const double *y,
                             const double *X, const double *W, const double *a,
                             const double *b, const double *level, double *beta)
{
    const double eps = kEps;
    double *G = scratch<double>(square(*p));
    double *c = scratch<double>(extent(*p));
    cal_xwx_xwy(n, p, y, X, W, a, b, G, c);
    lasso_lambda(p, G, c, level, &eps, beta);
    release(c);
    release(G);
}

} // namespace
} // namespace sparseindex

#endif // SPARSEINDEX_INDEX_LOCAL_H
