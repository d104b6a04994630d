// Local linear logistic smoothing along an index (loclogit.cpp).
#ifndef SPARSEINDEX_LOCLOGIT_H
#define SPARSEINDEX_LOCLOGIT_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>

// Status of the fit at one point.
enum {
    loclogit_ok = 0,          // converged
    loclogit_capped = 1,      // converged with the logit on its bound
    loclogit_unconverged = 2, // maxit Newton steps without meeting tol
    loclogit_noweight = 3     // no observation of positive weight: NaN
};

extern "C" {

// At each of the m points t the local logistic line on the index u of n
// observations with responses y in [0, 1] and prior weights w, Gaussian
// kernel of bandwidth h.  loo != 0 (with m == n, t = u) leaves observation j
// out of the fit at point j.  lambda is the ridge on the scaled local slope
// b h, relative to the local weight; logit_max bounds the fitted logit.  On
// return eta holds the fitted logits, slope their derivatives along the
// index, hat (m == n, loo == 0) the influence of observation j on the fitted
// probability at t_j, and status the codes above.  With warm != 0 the
// Newton iterations start from the eta and slope given (finite ones).
void loclogit(const int *n, const double *u, const double *y, const double *w,
              const double *h, const int *m, const double *t, const int *loo,
              const double *lambda, const double *logit_max, const int *maxit,
              const double *tol, const int *warm, const int *threads,
              double *eta, double *slope, double *hat, int *status);

} // extern "C"

#endif // SPARSEINDEX_LOCLOGIT_H
