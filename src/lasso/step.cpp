// One step of the lasso path, from a breakpoint to the next.  Between
// breakpoints the active coefficients move linearly along dir, the solution
// of G_AA dir = sign(c_A), per unit decrease of the level; the correlation of
// inactive variable j falls by gdir_j = G(j, A) dir.  The step goes to the
// nearest decrease t > eps at which an active coefficient reaches zero or an
// inactive correlation reaches +-(lam - t); without one above level 0 it
// takes the path down to 0 (the closing step, event 0).
//
// Candidates are compared strictly, in a fixed order (removals by position,
// then, for each inactive position, the crossing of -(lam - t) before that of
// +(lam - t)), so equal steps go to the earliest candidate and a removal
// wins over an entry.  A variable left over from a tie, already at the level
// or at zero, is taken before all of them with a step of 0 (see due_now in walk.h).
#include "walk.h"

#include <cmath>

extern "C" {

// Decrease of the level at which the coefficient at each active position
// reaches zero; only coefficients moving towards zero give t > 0, and a zero
// dir gives an infinite or NaN ratio that never passes.
void lasso_steplength_remove(const int *nact, const int *act,
                             const double *beta, const double *dir,
                             const double *eps, double *step, int *pos)
{
    const double tol = *eps;
    for (int i = 0; i < *nact; ++i) {
        const double t = -beta[act[i]] / dir[i];
        if (t > tol && t < *step) {
            *step = t;
            *pos = i;
        }
    }
}

// At a decrease t the correlation of inactive j is c_j - t*a: it meets
// -(lam - t) at t = (lam + c_j)/(1 + a) and +(lam - t) at
// t = (lam - c_j)/(1 - a).  A denominator within eps of 0 skips its
// candidate.
void lasso_steplength_add(const int *p, const int *nact, const int *act,
                          const double *c, const double *lam,
                          const double *gdir, const double *eps, double *step,
                          int *pos, int *add_flag)
{
    const int m = *nact;
    const double tol = *eps, level = *lam;
    for (int i = m; i < *p; ++i) {
        const double cj = c[act[i]];
        const double a = gdir[i - m];
        const double below = 1.0 + a;
        if (below > tol || below < -tol) {
            const double t = (level + cj) / below;
            if (t > tol && t < *step) {
                *step = t;
                *pos = i;
                *add_flag = 1;
            }
        }
        const double above = 1.0 - a;
        if (above > tol || above < -tol) {
            const double t = (level - cj) / above;
            if (t > tol && t < *step) {
                *step = t;
                *pos = i;
                *add_flag = 1;
            }
        }
    }
}

// Moves the state down by step.  The old level is read off the correlation
// at position 0, whose magnitude it is; only with no active variable, where
// no correlation carries it, is it the value passed in lam.
void lasso_update_beta(const int *p, const int *nact, const int *act,
                       const double *step, const double *dir,
                       const double *gdir, const double *sgn, double *lam,
                       double *c, double *beta)
{
    const int m = *nact;
    const double t = *step;
    for (int i = 0; i < m; ++i) beta[act[i]] += t * dir[i];
    const double level = (m > 0 ? std::fabs(c[act[0]]) : *lam) - t;
    *lam = level;
    for (int i = 0; i < m; ++i) c[act[i]] = level * sgn[i];
    for (int i = m; i < *p; ++i) c[act[i]] -= t * gdir[i - m];
}

void lasso_step(const int *p, const double *G, double *c, const double *eps,
                double *lam, int *act, int *nact, int *event, double *L,
                double *beta, double *step, double *dir, double *sgn,
                double *gdir)
{
    sparseindex::lasso::walk::Dense W{G, *p, L};
    sparseindex::lasso::walk::step(*p, W, c, eps, lam, act, nact, event, beta, step, dir,
                                   sgn, gdir);
}

} // extern "C"
