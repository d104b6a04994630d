// The lasso solution at a requested level: walk the path of (G, c) from its
// start down to the first breakpoint at or below the level, then interpolate
// between the last two states, which is exact because the path is linear in
// the level between breakpoints.
#include "walk.h"

using sparseindex::extent;
using sparseindex::scratch;
using sparseindex::release;
using sparseindex::square;

extern "C" {

// c is the walk's correlation vector and returns as the last event step left
// it.  The walk ends on every input:
//  - after the closing step the level is 0 for good, so the walk stops
//    there; a level below 0 lies outside the lasso and gives NaN in every
//    element of beta.
//  - Each pattern of active set and signs governs one linear piece of the
//    path, so a sound path meets it once (near ties may put several
//    breakpoints at one floating-point level, each with its own pattern).
//    In floating point a variable whose coefficient is only rounding noise
//    may leave and come straight back, so that a sound path meets one
//    pattern twice, but by different events.  A walk that reaches the same
//    pattern by the same event again is replaying its steps: it is going
//    round in a loop, as can happen with a G that is not symmetric positive
//    definite on an active set (two predictors that are multiples of each
//    other, say).  Such a loop may leave the level unchanged, or lower it
//    by a few rounding units a round, which would take some 10^15 steps to
//    reach a level of interest: either way the walk would not end.  The
//    pattern and the event that led to it are recorded after steps 1, 2, 4,
//    8, ... of the walk and compared after each step with the last record,
//    which finds any cycle within about three times its period and
//    preperiod (Brent's method).  The state, and with it the sequence of
//    patterns and events, is eventually periodic, being finite, so such a
//    walk always ends; it then gives NaN in every element of beta.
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
    int *pattern = scratch<int>(extent(np));

    sparseindex::lasso::walk::Dense W{G, np, L};
    sparseindex::lasso::walk::to_level(np, W, c, *lambda, eps, beta,
                                       {dir, sgn, gdir, beta_prev, act, pattern});

    release(dir);
    release(sgn);
    release(gdir);
    release(beta_prev);
    release(L);
    release(act);
    release(pattern);
}

} // extern "C"
