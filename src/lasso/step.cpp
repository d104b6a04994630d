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
// or at zero, is taken before all of them with a step of 0 (see due_now).
#include "frame.h"

#include <cmath>

// Last: its macros rename common words (beta among them, consistently
// throughout this file).
#include <Rmath.h>

using sparseindex::kL;
using sparseindex::kN;

namespace {

// Events that are due at once, with a step of 0: ties.  When two variables
// reach the level together, or two active coefficients reach zero together,
// the strict scans take the first and then, one step later, see the second
// at a step of 0 <= eps and skip it for good, so that every solution further
// down the path is wrong (G = I with c = (1, 1) would stay with one active
// variable).  This scan finds them: an active coefficient already at zero
// (its removal step t = -beta/dir at most eps) that is moving against the
// sign of its correlation, and an inactive correlation already at the level
// (an entry step at most eps) that is moving out past it.  A variable that
// has just entered (coefficient 0, moving with its sign) and one that has
// just left (correlation at the level, moving back inside) fail these tests
// in exact arithmetic; requiring the rate to exceed sqrt(eps) keeps rounding
// from reversing them.  Removals are scanned before entries, each in
// position order, and the first one found is returned, as in the strict
// scans.  A sound path without ties never has such a candidate, so its
// steps are unchanged.
bool due_now(int p, int m, const int *act, const double *c, double lam,
             const double *beta, const double *dir, const double *sgn,
             const double *gdir, double eps, int *pos, int *add_flag)
{
    const double rate = std::sqrt(eps);
    for (int i = 0; i < m; ++i) {
        const double t = -beta[act[i]] / dir[i];
        if (t <= eps && sgn[i] * dir[i] < -rate) {
            *pos = i;
            *add_flag = 0;
            return true;
        }
    }
    for (int i = m; i < p; ++i) {
        const double cj = c[act[i]], a = gdir[i - m];
        const double below = 1.0 + a, above = 1.0 - a;
        if ((below > rate && (lam + cj) / below <= eps) ||
            (above > rate && (lam - cj) / above <= eps)) {
            *pos = i;
            *add_flag = 1;
            return true;
        }
    }
    return false;
}

} // namespace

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
    const int np = *p;
    const int m = *nact;
    for (int i = 0; i < m; ++i) {
        const double s = Rf_sign(c[act[i]]);
        sgn[i] = s;
        dir[i] = s;
    }
    if (m > 0) {
        int info = 0;
        F77_CALL(dpotrs)(kL, nact, &ONE, L, p, dir, p, &info FCONE);
    }

    int add_flag = 0, pos = 0;
    double best = *lam + 1.0;
    lasso_steplength_remove(nact, act, beta, dir, eps, &best, &pos);
    if (m < np) {
        if (m > 0) {
            // The raw rows of the inactive variables times dir.
            const int rows = np - m;
            F77_CALL(dgemv)(kN, &rows, nact, &dONE, L + m, p, dir, &ONE,
                            &dZERO, gdir, &ONE FCONE);
        } else {
            // No active variable: no correlation moves.
            for (int i = 0; i < np; ++i) gdir[i] = 0.0;
        }
        lasso_steplength_add(p, nact, act, c, lam, gdir, eps, &best, &pos,
                             &add_flag);
    }
    if (*lam > 0.0 && due_now(np, m, act, c, *lam, beta, dir, sgn, gdir, *eps,
                              &pos, &add_flag))
        best = 0.0;

    if (best < *lam) {
        *step = best;
        lasso_update_beta(p, nact, act, step, dir, gdir, sgn, lam, c, beta);
        if (add_flag == 1) {
            *event = act[pos] + 1;
            lasso_add(p, G, &pos, act, nact, L);
        } else {
            *event = ~act[pos];
            beta[act[pos]] = 0.0;
            lasso_remove(p, G, &pos, act, nact, L);
        }
    } else {
        // No breakpoint above level 0: follow dir all the way down.
        const double t = *lam;
        *step = t;
        *lam = 0.0;
        *event = 0;
        for (int i = 0; i < m; ++i) beta[act[i]] += t * dir[i];
    }
}

} // extern "C"
