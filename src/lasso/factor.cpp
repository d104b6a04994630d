// Updates of the active-set factor when one variable enters or leaves.  The
// Cholesky factor of the active block is updated in place, never rebuilt:
// an entry appends one factor row by a triangular solve; a removal moves the
// last active variable into the gap and refactorises only the trailing block
// from the gap on, after subtracting what the leading columns explain.  The
// raw rows of the inactive variables (rows nact..p-1 of the first nact
// columns of L) are kept in step with the permutation.
#include "frame.h"

#include <cmath>

using sparseindex::at;
using sparseindex::kL;
using sparseindex::kN;
using sparseindex::kR;
using sparseindex::kT;

extern "C" {

// Variable act[pos] (pos >= nact) becomes the active variable at position
// nact.  With no inactive position left (nact >= p, which includes p < 1)
// there is nothing to add and nothing is touched.
void lasso_add(const int *p, const double *G, const int *pos, int *act,
               int *nact, double *L)
{
    const int np = *p;
    const int m = *nact;
    if (m < 0 || m >= np) return;
    const int k = *pos;
    if (k != m) {
        const int moved = act[m];
        act[m] = act[k];
        act[k] = moved;
        // The variable now at position k takes its raw row along.
        if (m > 0) F77_CALL(dcopy)(&m, L + m, p, L + k, p);
    }
    const int v = act[m];
    for (int i = m + 1; i < np; ++i) L[at(i, m, np)] = G[at(act[i], v, np)];
    for (int j = 0; j < m; ++j) L[at(m, j, np)] = G[at(v, act[j], np)];
    // Row m becomes r * L11^-T, the new row of the factor.
    if (m > 0)
        F77_CALL(dtrsm)(kR, kL, kT, kN, &ONE, &m, &dONE, L, p, L + m, p
                        FCONE FCONE FCONE FCONE);
    const double s = sumsqx(&m, L + m, p);
    L[at(m, m, np)] = std::sqrt(G[at(v, v, np)] - s);
    *nact = m + 1;
}

// The active variable at position pos leaves: the last active variable takes
// its place and it goes to position nact - 1, the first inactive one.  With
// no active variable (nact < 1, which includes p < 1) nothing is touched.
void lasso_remove(const int *p, const double *G, const int *pos, int *act,
                  int *nact, double *L)
{
    const int np = *p;
    if (*nact < 1) return;
    const int m = *nact - 1;
    const int k = *pos;
    const int v = act[k];
    *nact = m;
    if (k != m) {
        act[k] = act[m];
        act[m] = v;
        // Raw entries of the moved variable against the inactive rows below.
        const int below = np - m - 1;
        if (below > 0)
            F77_CALL(dcopy)(&below, L + at(m + 1, m, np), &ONE,
                            L + at(m + 1, k, np), &ONE);
        // Its factor entries against positions 0..k-1 stay valid.
        if (k > 0) F77_CALL(dcopy)(&k, L + m, p, L + k, p);
        // Trailing block k..m-1: raw entries, minus the part explained by
        // the first k factor columns, then factorised in place.
        for (int j = k; j < m; ++j)
            for (int i = j; i < m; ++i)
                L[at(i, j, np)] = G[at(act[i], act[j], np)];
        const int nt = m - k;
        if (k > 0)
            F77_CALL(dsyrk)(kL, kN, &nt, &k, &dnONE, L + k, p, &dONE,
                            L + at(k, k, np), p FCONE FCONE);
        int info = 0;
        F77_CALL(dpotrf)(kL, &nt, L + at(k, k, np), p, &info FCONE);
    }
    // The leaving variable's raw row against the remaining active set.
    for (int j = 0; j < m; ++j) L[at(m, j, np)] = G[at(v, act[j], np)];
}

} // extern "C"
