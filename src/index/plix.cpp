// The penalised single-index estimator.  With the local weights W held
// fixed, one iteration minimises
//
//     (1/2) sum_j sum_i W(i, j) (y_i - a_j - b_j (X_i - X_j)' beta)^2
//         + tau (sum_j |b_j|) (sum_k |beta_k|)
//
// in turn over the local lines (a lasso-shrunk line per column of W, at the
// level tau sum_k |beta_k|) and over beta (a lasso at the level
// tau sum_j |b_j|).  The new direction is returned as the lasso gives it.
#include "frame.h"
#include "local.h"

using sparseindex::at;
using sparseindex::extent;
using sparseindex::kEps;
using sparseindex::release;
using sparseindex::scratch;
using sparseindex::square;

extern "C" {

// a_i, b_i: the lasso-shrunk line of y against u - u_i with the weights of
// column i of W, every line at the level lambda.  The second argument is
// never read.
void plix_beta2ab(const int *n, const int * /*unused*/, const double *y,
                  const double *u, const double *W, const double *lambda,
                  double *a, double *b)
{
    const int nn = *n;
    double *d = scratch<double>(extent(nn));
    for (int i = 0; i < nn; ++i) {
        const double ui = u[i];
        for (int k = 0; k < nn; ++k) d[k] = u[k] - ui;
        unilasso(n, y, d, W + at(0, i, nn), lambda, a + i, b + i);
    }
    release(d);
}

// The lasso of the normal equations at the level tau s, s = sum_j |b_j|.
// When s is at most 2^-52 (every line flat), or not a number, the direction
// is exactly zero, and neither the normal equations nor the lasso are
// computed.  Unlike the normal equations, s takes the slopes as they are:
// one non-finite slope makes the direction zero.
void plix_ab2beta(const int *n, const int *p, const double *y,
                  const double *X, const double *W, const double *tau,
                  const double *a, const double *b, double *beta)
{
    const int np = *p;
    if (np < 1) return;  // no direction to compute
    const double s = sumabs(n, b);
    if (s > kEps) {
        const double level = s * *tau;
        sparseindex::lasso_index_step(n, p, y, X, W, a, b, &level, beta);
    } else {
        for (int k = 0; k < np; ++k) beta[k] = 0.0;
    }
}

void plix_update(const int *n, const int *p, const double *y, const double *X,
                 const double *h, const double *tau, const double *beta,
                 const int *selfweight, double *a, double *b,
                 double *newbeta)
{
    double *u = scratch<double>(extent(*n));
    double *W = scratch<double>(square(*n));
    sparseindex::scaled_local_weights(n, p, X, h, beta, selfweight, u, W);
    // The last read of beta: newbeta may be the same array.
    const double lambda = *tau * sumabs(p, beta);
    plix_beta2ab(n, p, y, u, W, &lambda, a, b);
    plix_ab2beta(n, p, y, X, W, tau, a, b, newbeta);
    release(W);
    release(u);
}

} // extern "C"
