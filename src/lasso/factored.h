// The lasso solution at a level for a quadratic problem whose matrix is
// given by factors, G = A' B / scale with A and B of n rows and p columns,
// as the index step has it when there are more predictors than
// observations (engine/exact.cpp).  Internal to the library: no C name.
#ifndef SPARSEINDEX_LASSO_FACTORED_H
#define SPARSEINDEX_LASSO_FACTORED_H

#if defined(__GNUC__)
#define SPARSEINDEX_HIDDEN __attribute__((visibility("hidden")))
#else
#define SPARSEINDEX_HIDDEN
#endif

namespace sparseindex {
namespace lasso {

// The walk of lasso_lambda on (G, c) at the level lambda, with the columns of
// G formed only for the variables that enter: column j is A' B_j / scale.
// G must be symmetric for the path to be the lasso's (B = M A, M symmetric);
// the walk reads G(i, j) as element i of column j.  c is the walk's
// correlation vector and returns changed; beta (p) receives the solution.
// Scratch comes from R_alloc (the caller is a .Call).  p >= 1.
SPARSEINDEX_HIDDEN void lasso_lambda_factored(int n, int p, const double *A,
                                              const double *B, double scale,
                                              double *c, double lambda,
                                              double eps, double *beta);

} // namespace lasso
} // namespace sparseindex

#endif // SPARSEINDEX_LASSO_FACTORED_H
