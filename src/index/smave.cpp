// The sparse minimum-average-variance estimator.  With the local weights W
// held fixed, one iteration minimises
//
//     (1/2) sum_j sum_i W(i, j) (y_i - a_j - b_j (X_i - X_j)' beta)^2
//         + lambda sum_k |beta_k|
//
// in turn over the local lines, which the penalty does not involve (ordinary
// weighted lines, the link half-step sim_beta2ab), and over beta, a lasso at
// the caller's level.  The new direction is returned as the lasso gives it.
#include "frame.h"
#include "local.h"

using sparseindex::extent;
using sparseindex::release;
using sparseindex::scratch;
using sparseindex::square;

extern "C" {

void sMAVE_ab2beta(const int *n, const int *p, const double *y,
                   const double *X, const double *W, const double *lambda,
                   const double *a, const double *b, double *beta)
{
    if (*p < 1) return;  // no direction to compute
    sparseindex::lasso_index_step(n, p, y, X, W, a, b, lambda, beta);
}

void sMAVE_update(const int *n, const int *p, const double *y,
                  const double *X, const double *h, const double *lambda,
                  const double *beta, const int *selfweight, double *a,
                  double *b, double *newbeta)
{
    double *u = scratch<double>(extent(*n));
    double *W = scratch<double>(square(*n));
    sparseindex::scaled_local_weights(n, p, X, h, beta, selfweight, u, W);
    sim_beta2ab(n, p, y, u, W, a, b);
    sMAVE_ab2beta(n, p, y, X, W, lambda, a, b, newbeta);
    release(W);
    release(u);
}

} // extern "C"
