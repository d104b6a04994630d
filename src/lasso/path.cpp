// The start of the lasso path of (G, c): the minimiser of
// 1/2 b'Gb - c'b + lam*|b|_1 is zero for every lam at or above max_k |c_k|,
// and the first variable enters at that level.
//
// The path state carried from breakpoint to breakpoint (lam, act, nact, L,
// beta, c) keeps the active variables in the leading positions of act, and
// L holds, in its leading nact x nact lower triangle, the Cholesky factor of
// G restricted to them; rows nact..p-1 of its first nact columns hold the
// raw entries G(act[i], act[j]) of the inactive variables against the active
// ones, so that their correlation slopes come out of one matrix-vector
// product.
#include "walk.h"

extern "C" {

// Variable d with the first largest |c_d| enters at level |c_d|; ties go to
// the lowest index.  Only column 0 of L is written.  Without variables
// (p < 1) the path is empty and already at level 0: lam = 0, nact = 0,
// event = 0, and no array is touched.
void lasso_1st_step(const int *p, const double *G, const double *c,
                    double *lam, int *act, int *nact, int *event, double *L,
                    double *beta)
{
    const int np = *p;
    if (np < 1) {
        *lam = 0.0;
        *nact = 0;
        *event = 0;
        return;
    }
    sparseindex::lasso::walk::Dense W{G, np, L};
    sparseindex::lasso::walk::first_step(np, W, c, lam, act, nact, event, beta);
}

} // extern "C"
