// The homotopy walk of the lasso path, written once over the way G is read.
//
// The library's routines (lasso_1st_step, lasso_add, lasso_remove,
// lasso_step, lasso_lambda) hold G whole, p x p; the walk for G given by its
// factors (factored.cpp) forms a column of G when its variable enters.  Both
// make the same decisions in the same floating-point order, so on the same G
// they meet the same breakpoints; only the source of G's entries differs.
// A source is a type with
//   double operator()(int i, int j)   element (i, j) of G;
//   const double *col(int j)           column j of G (p entries);
//   void reserve(int m)                room for m columns of the factor L;
//   double *L                          the factor (leading dimension p).
// The state carried from breakpoint to breakpoint is that of path.cpp: the
// active variables in the leading positions of act, the Cholesky factor of
// their block of G in the leading nact x nact triangle of L, and below it
// the raw entries of the inactive variables against the active ones.
//
// Internal to the library: no C names.
#ifndef SPARSEINDEX_LASSO_WALK_H
#define SPARSEINDEX_LASSO_WALK_H

#include "frame.h"

#include <cmath>
#include <limits>

namespace sparseindex {
namespace lasso {
namespace walk {

// G held whole, column-major p x p, with the caller's factor.
struct Dense {
    const double *G;
    int p;
    double *L;
    double operator()(int i, int j) const { return G[at(i, j, p)]; }
    const double *col(int j) const { return G + at(0, j, p); }
    void reserve(int) const {}
};

// The sign of x as R's sign(): 1, -1, 0, or x itself when it is NaN.
inline double sign_of(double x)
{
    if (std::isnan(x)) return x;
    return x > 0.0 ? 1.0 : (x == 0.0 ? 0.0 : -1.0);
}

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
inline bool due_now(int p, int m, const int *act, const double *c, double lam,
                    const double *b, const double *dir, const double *sgn,
                    const double *gdir, double eps, int *pos, int *add_flag)
{
    const double rate = std::sqrt(eps);
    for (int i = 0; i < m; ++i) {
        const double t = -b[act[i]] / dir[i];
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

// The signs of the active variables, recorded by variable: +1 or -1 for an
// active variable, 0 for an inactive one.
inline void record_pattern(int p, const int *act, int nact, const double *c, int *signs)
{
    for (int k = 0; k < p; ++k) signs[k] = 0;
    for (int i = 0; i < nact; ++i) signs[act[i]] = c[act[i]] > 0.0 ? 1 : -1;
}

// Whether the active set and its signs equal those recorded with count
// recorded_nact: equal counts, and every active variable recorded with its
// present sign.
inline bool same_pattern(const int *act, int nact, const double *c, const int *signs,
                         int recorded_nact)
{
    if (nact != recorded_nact) return false;
    for (int i = 0; i < nact; ++i)
        if (signs[act[i]] != (c[act[i]] > 0.0 ? 1 : -1)) return false;
    return true;
}

// The first step: variable d with the first largest |c_d| enters at level
// |c_d| (ties to the lowest index).  Only column 0 of L is written.  p >= 1.
template <class Source>
void first_step(int np, Source &W, const double *c, double *lam, int *act, int *nact,
                int *event, double *b)
{
    for (int i = 0; i < np; ++i) {
        act[i] = i;
        b[i] = 0.0;
    }
    int d = 0;
    maxabs(&np, c, lam, &d);
    *nact = 1;
    act[0] = d;
    act[d] = 0;
    *event = d + 1;
    const double *cd = W.col(d);
    W.L[0] = std::sqrt(cd[d]);
    for (int i = 1; i < np; ++i) W.L[at(i, 0, np)] = cd[act[i]];
}

// Variable act[k] (k >= nact) becomes the active variable at position nact:
// the factor gains the row r L11^-T by a triangular solve.  With no inactive
// position left nothing is touched.
template <class Source>
void add(int np, Source &W, int k, int *act, int *nact)
{
    const int m = *nact;
    if (m < 0 || m >= np) return;
    W.reserve(m + 1);
    double *L = W.L;
    if (k != m) {
        const int moved = act[m];
        act[m] = act[k];
        act[k] = moved;
        // The variable now at position k takes its raw row along.
        if (m > 0) F77_CALL(dcopy)(&m, L + m, &np, L + k, &np);
    }
    const int v = act[m];
    const double *cv = W.col(v);
    for (int i = m + 1; i < np; ++i) L[at(i, m, np)] = cv[act[i]];
    for (int j = 0; j < m; ++j) L[at(m, j, np)] = W(v, act[j]);
    if (m > 0)
        F77_CALL(dtrsm)(kR, kL, kT, kN, &ONE, &m, &dONE, L, &np, L + m, &np
                        FCONE FCONE FCONE FCONE);
    const double s = sumsqx(&m, L + m, &np);
    L[at(m, m, np)] = std::sqrt(W.col(v)[v] - s);
    *nact = m + 1;
}

// The active variable at position k leaves: the last active variable takes
// its place, it goes to position nact - 1, and only the trailing block of
// the factor from the gap on is refactorised, after subtracting what the
// leading columns explain.  With no active variable nothing is touched.
template <class Source>
void remove(int np, Source &W, int k, int *act, int *nact)
{
    if (*nact < 1) return;
    double *L = W.L;
    const int m = *nact - 1;
    const int v = act[k];
    *nact = m;
    if (k != m) {
        act[k] = act[m];
        act[m] = v;
        // Raw entries of the moved variable against the inactive rows below.
        const int below = np - m - 1;
        if (below > 0)
            F77_CALL(dcopy)(&below, L + at(m + 1, m, np), &ONE, L + at(m + 1, k, np), &ONE);
        // Its factor entries against positions 0..k-1 stay valid.
        if (k > 0) F77_CALL(dcopy)(&k, L + m, &np, L + k, &np);
        for (int j = k; j < m; ++j)
            for (int i = j; i < m; ++i) L[at(i, j, np)] = W(act[i], act[j]);
        const int nt = m - k;
        if (k > 0)
            F77_CALL(dsyrk)(kL, kN, &nt, &k, &dnONE, L + k, &np, &dONE,
                            L + at(k, k, np), &np FCONE FCONE);
        int info = 0;
        F77_CALL(dpotrf)(kL, &nt, L + at(k, k, np), &np, &info FCONE);
    }
    // The leaving variable's raw row against the remaining active set.
    for (int j = 0; j < m; ++j) L[at(m, j, np)] = W(v, act[j]);
}

// One step from a breakpoint to the next (see step.cpp for the rules).
template <class Source>
void step(int np, Source &W, double *c, const double *eps, double *lam, int *act,
          int *nact, int *event, double *b, double *stepl, double *dir, double *sgn,
          double *gdir)
{
    const int m = *nact;
    for (int i = 0; i < m; ++i) {
        const double s = sign_of(c[act[i]]);
        sgn[i] = s;
        dir[i] = s;
    }
    if (m > 0) {
        int info = 0;
        F77_CALL(dpotrs)(kL, nact, &ONE, W.L, &np, dir, &np, &info FCONE);
    }
    int add_flag = 0, pos = 0;
    double best = *lam + 1.0;
    lasso_steplength_remove(nact, act, b, dir, eps, &best, &pos);
    if (m < np) {
        if (m > 0) {
            // The raw rows of the inactive variables times dir.
            const int rows = np - m;
            F77_CALL(dgemv)(kN, &rows, nact, &dONE, W.L + m, &np, dir, &ONE, &dZERO,
                            gdir, &ONE FCONE);
        } else {
            // No active variable: no correlation moves.
            for (int i = 0; i < np; ++i) gdir[i] = 0.0;
        }
        lasso_steplength_add(&np, nact, act, c, lam, gdir, eps, &best, &pos, &add_flag);
    }
    if (*lam > 0.0 && due_now(np, m, act, c, *lam, b, dir, sgn, gdir, *eps, &pos,
                              &add_flag))
        best = 0.0;

    if (best < *lam) {
        *stepl = best;
        lasso_update_beta(&np, nact, act, stepl, dir, gdir, sgn, lam, c, b);
        if (add_flag == 1) {
            *event = act[pos] + 1;
            add(np, W, pos, act, nact);
        } else {
            *event = ~act[pos];
            b[act[pos]] = 0.0;
            remove(np, W, pos, act, nact);
        }
    } else {
        // No breakpoint above level 0: follow dir all the way down.
        const double t = *lam;
        *stepl = t;
        *lam = 0.0;
        *event = 0;
        for (int i = 0; i < m; ++i) b[act[i]] += t * dir[i];
    }
}

// Scratch of the walk to a level, p entries each, supplied by the caller.
struct Scratch {
    double *dir, *sgn, *gdir, *b_prev;
    int *act, *pattern;
};

// The walk from the start down to the first breakpoint at or below `target`,
// then the interpolation between the last two states (see lambda.cpp for
// why the walk always ends, and gives NaN on a loop or a level below 0).
// p >= 1.
template <class Source>
void to_level(int np, Source &W, double *c, double target, const double *eps, double *b,
              const Scratch &s)
{
    double lam = 0.0, stepl = 0.0;
    int nact = 0, event = 0;
    first_step(np, W, c, &lam, s.act, &nact, &event, b);
    if (target >= lam) return;

    double lam_prev = lam;
    long long steps = 0, next_record = 1;
    int recorded_nact = -1, recorded_event = 0;
    bool looping = false;
    do {
        for (int k = 0; k < np; ++k) s.b_prev[k] = b[k];
        lam_prev = lam;
        step(np, W, c, eps, &lam, s.act, &nact, &event, b, &stepl, s.dir, s.sgn, s.gdir);
        if (event == 0) break;
        ++steps;
        if (event == recorded_event &&
            same_pattern(s.act, nact, c, s.pattern, recorded_nact)) {
            looping = true;
            break;
        }
        if (steps == next_record) {
            record_pattern(np, s.act, nact, c, s.pattern);
            recorded_nact = nact;
            recorded_event = event;
            next_record *= 2;
        }
    } while (lam > target);

    if (looping || target < 0.0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (int k = 0; k < np; ++k) b[k] = nan;
    } else {
        // b = (1 - d) b + d b_prev, d = (target - lam)/(lam_prev - lam).
        interpolation(&np, &lam_prev, s.b_prev, &lam, b, &target, b);
    }
}

} // namespace walk
} // namespace lasso
} // namespace sparseindex

#endif // SPARSEINDEX_LASSO_WALK_H
