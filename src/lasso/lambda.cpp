// The lasso solution at a requested level: walk the path of (G, c) from its
// start down to the first breakpoint at or below the level, then interpolate
// between the last two states, which is exact because the path is linear in
// the level between breakpoints.
#include "frame.h"

#include <limits>

using sparseindex::extent;
using sparseindex::scratch;
using sparseindex::release;
using sparseindex::square;

extern "C" {

// c is the walk's correlation vector and returns as the last event step left
// it.  The walk ends on every input:
//  - after the closing step the level is 0 for good, so the walk stops
//    there; a level below 0 lies outside the lasso and gives NaN in every
//    element of beta;
//  - a step too small to lower the level in floating point (near ties, or a
//    G that is not positive definite) can repeat forever.  A sound path has
//    at most a few such events in a row, one per variable crossing at that
//    level; after more than 2p consecutive steps that leave the level where
//    it was, the walk is declared stalled and beta is NaN throughout.
// Without variables (p < 1) nothing is read or written.
void lasso_lambda(const int *p, const double *G, double *c,
                  const double *lambda, const double *eps, double *beta)
{
    const int np = *p;
    if (np < 1) return;

    double *dir = scratch<double>(extent(np));
    double *sgn = scratch<double>(extent(np));
    double *gdir = scratch<double>(extent(np));
    double *beta_prev = scratch<double>(extent(np));
    double *L = scratch<double>(square(np));
    int *act = scratch<int>(extent(np));

    double lam = 0.0, step = 0.0;
    int nact = 0, event = 0;
    lasso_1st_step(p, G, c, &lam, act, &nact, &event, L, beta);

    const double target = *lambda;
    if (!(target >= lam)) {
        double lam_prev = lam;
        const long long max_flat = 2LL * np;
        long long flat = 0;
        bool stalled = false;
        do {
            for (int k = 0; k < np; ++k) beta_prev[k] = beta[k];
            lam_prev = lam;
            lasso_step(p, G, c, eps, &lam, act, &nact, &event, L, beta, &step,
                       dir, sgn, gdir);
            if (event == 0) break;
            if (lam >= lam_prev) {
                if (++flat > max_flat) {
                    stalled = true;
                    break;
                }
            } else {
                flat = 0;
            }
        } while (lam > target);

        if (stalled || target < 0.0) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            for (int k = 0; k < np; ++k) beta[k] = nan;
        } else {
            // beta = (1 - d) beta + d beta_prev, d = (target - lam)/(lam_prev - lam).
            interpolation(p, &lam_prev, beta_prev, &lam, beta, lambda, beta);
        }
    }

    release(dir);
    release(sgn);
    release(gdir);
    release(beta_prev);
    release(L);
    release(act);
}

} // extern "C"
