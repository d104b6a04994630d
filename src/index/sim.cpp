// The least-squares single-index estimator, y ~ g(X beta).  With the local
// weights W held fixed, one iteration minimises
//
//     sum_j sum_i W(i, j) (y_i - a_j - b_j (X_i - X_j)' beta)^2
//
// first over the local lines (a_j, b_j), one weighted line of y against
// u - u_j per column j of W, then over beta, by solving the normal
// equations.  The new direction is returned as the solve gives it.
#include "frame.h"
#include "local.h"

using sparseindex::at;
using sparseindex::extent;
using sparseindex::release;
using sparseindex::scratch;
using sparseindex::square;

extern "C" {

// a_i, b_i: the weighted least-squares line of y against u - u_i with the
// weights of column i of W.  The second argument is never read.
void sim_beta2ab(const int *n, const int * /*unused*/, const double *y,
                 const double *u, const double *W, double *a, double *b)
{
    const int nn = *n;
    double *d = scratch<double>(extent(nn));
    for (int i = 0; i < nn; ++i) {
        const double ui = u[i];
        for (int k = 0; k < nn; ++k) d[k] = u[k] - ui;
        uniwlse(n, y, d, W + at(0, i, nn), a + i, b + i);
    }
    release(d);
}

// beta solves G beta = c by Cholesky factorisation; the right-hand side is
// built in beta itself.  A G that is not positive definite is not reported.
void sim_ab2beta(const int *n, const int *p, const double *y, const double *X,
                 const double *W, const double *a, const double *b,
                 double *beta)
{
    double *G = scratch<double>(square(*p));
    cal_xwx_xwy(n, p, y, X, W, a, b, G, beta);
    solve(p, &ONE, G, beta);
    release(G);
}

void sim_update(const int *n, const int *p, const double *y, const double *X,
                const double *h, const double *beta, const int *selfweight,
                double *a, double *b, double *newbeta)
{
    double *u = scratch<double>(extent(*n));
    double *W = scratch<double>(square(*n));
    sparseindex::scaled_local_weights(n, p, X, h, beta, selfweight, u, W);
    sim_beta2ab(n, p, y, u, W, a, b);
    sim_ab2beta(n, p, y, X, W, a, b, newbeta);
    release(W);
    release(u);
}

} // extern "C"
