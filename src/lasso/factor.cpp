// Updates of the active-set factor when one variable enters or leaves.  The
// Cholesky factor of the active block is updated in place, never rebuilt:
// an entry appends one factor row by a triangular solve; a removal moves the
// last active variable into the gap and refactorises only the trailing block
// from the gap on, after subtracting what the leading columns explain.  The
// raw rows of the inactive variables (rows nact..p-1 of the first nact
// columns of L) are kept in step with the permutation.
#include "walk.h"

extern "C" {

// Variable act[pos] (pos >= nact) becomes the active variable at position
// nact.  With no inactive position left (nact >= p, which includes p < 1)
// there is nothing to add and nothing is touched.
void lasso_add(const int *p, const double *G, const int *pos, int *act,
               int *nact, double *L)
{
    sparseindex::lasso::walk::Dense W{G, *p, L};
    sparseindex::lasso::walk::add(*p, W, *pos, act, nact);
}

// The active variable at position pos leaves: the last active variable takes
// its place and it goes to position nact - 1, the first inactive one.  With
// no active variable (nact < 1, which includes p < 1) nothing is touched.
void lasso_remove(const int *p, const double *G, const int *pos, int *act,
                  int *nact, double *L)
{
    sparseindex::lasso::walk::Dense W{G, *p, L};
    sparseindex::lasso::walk::remove(*p, W, *pos, act, nact);
}

} // extern "C"
