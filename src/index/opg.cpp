// Local lasso gradients for the outer-product-of-gradients estimate of the
// index direction.  At every observation i the others are weighted by the
// Gaussian kernel about X_i in the predictor space, i itself is left out,
// the weights are scaled to sum 1, and the weighted, centred lasso of y on
// X at the level lambda gives the local gradient, column i of B (p x n).
// The leading eigenvector of B B' estimates the direction.
#include "frame.h"

using sparseindex::at;
using sparseindex::extent;
using sparseindex::release;
using sparseindex::scratch;
using sparseindex::square;

extern "C" {

void OPGlasso(const int *n, const int *p, const double *y, const double *X,
              const double *h, const double *lambda, double *B)
{
    const int nn = *n, np = *p;
    if (np < 1) return;  // B has no rows
    double *xbar = scratch<double>(extent(np));
    double *w = scratch<double>(extent(nn));
    double *G = scratch<double>(square(np));
    double *c = scratch<double>(extent(np));
    double ybar = 0.0;
    for (int i = 0; i < nn; ++i) {
        // Kernel weights about row i (its coordinates n apart), without i.
        calwvec(n, p, X, h, X + i, n, w);
        w[i] = 0.0;
        colScale(n, &ONE, w, &dONE);
        wlasso0(n, p, y, X, w, lambda, &ybar, xbar, G, c, B + at(0, i, np));
    }
    release(c);
    release(G);
    release(w);
    release(xbar);
}

} // extern "C"
