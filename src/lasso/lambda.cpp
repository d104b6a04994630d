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

namespace {

// The signs of the active variables, recorded by variable: +1 or -1 for an
// active variable, 0 for an inactive one.
void record_pattern(int p, const int *act, int nact, const double *c, int *signs)
{
    for (int k = 0; k < p; ++k) signs[k] = 0;
    for (int i = 0; i < nact; ++i) signs[act[i]] = c[act[i]] > 0.0 ? 1 : -1;
}

// Whether the active set and its signs equal those recorded with count
// recorded_nact: equal counts, and every active variable recorded with its
// present sign.
bool same_pattern(const int *act, int nact, const double *c, const int *signs,
                  int recorded_nact)
{
    if (nact != recorded_nact) return false;
    for (int i = 0; i < nact; ++i)
        if (signs[act[i]] != (c[act[i]] > 0.0 ? 1 : -1)) return false;
    return true;
}

} // namespace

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

    double lam = 0.0, step = 0.0;
    int nact = 0, event = 0;
    lasso_1st_step(p, G, c, &lam, act, &nact, &event, L, beta);

    const double target = *lambda;
    if (!(target >= lam)) {
        double lam_prev = lam;
        long long steps = 0, next_record = 1;
        int recorded_nact = -1, recorded_event = 0;
        bool looping = false;
        do {
            for (int k = 0; k < np; ++k) beta_prev[k] = beta[k];
            lam_prev = lam;
            lasso_step(p, G, c, eps, &lam, act, &nact, &event, L, beta, &step,
                       dir, sgn, gdir);
            if (event == 0) break;
            ++steps;
            if (event == recorded_event &&
                same_pattern(act, nact, c, pattern, recorded_nact)) {
                looping = true;
                break;
            }
            if (steps == next_record) {
                record_pattern(np, act, nact, c, pattern);
                recorded_nact = nact;
                recorded_event = event;
                next_record *= 2;
            }
        } while (lam > target);

        if (looping || target < 0.0) {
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
    release(pattern);
}

} // extern "C"
