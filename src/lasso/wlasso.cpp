// The weighted, centred lasso regression of y on the columns of X:
// beta minimises 1/2 sum_i w_i (y_i - ybar - sum_j (X_ij - xbar_j) b_j)^2
// + lambda |b|_1, with the weights used as they stand (not normalised), so
// the scale on which lambda acts grows with them.
#include "frame.h"

using sparseindex::at;

extern "C" {

void wlasso0(const int *n, const int *p, const double *y, const double *X,
             const double *w, const double *lambda, double *ybar,
             double *xbar, double *G, double *c, double *beta)
{
    const double sw = sum(n, w);
    *ybar = sum2(n, y, w) / sw;
    for (int j = 0; j < *p; ++j) xbar[j] = sum2(n, X + at(0, j, *n), w) / sw;
    sumwMatVecCtr(n, p, X, xbar, y, ybar, w, c);
    sumwMatMatCtr(n, p, X, xbar, w, G);
    const double eps = sparseindex::kEps;
    lasso_lambda(p, G, c, lambda, &eps, beta);
}

} // extern "C"
