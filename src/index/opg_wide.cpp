// The local lasso gradients of OPGlasso when the predictors outnumber the
// observations (p > n): the same weights and the same weighted, centred
// lasso at every observation, but the lasso's matrix is never formed.
// OPGlasso builds G = sum_k w_k (x_k - xbar)(x_k - xbar)' (n p^2 / 2) at
// every one of the n observations, n^2 p^2 / 2 in all; here G = A'A with
// A = diag(sqrt(w)) (X - xbar) (n x p), and the walk forms only the columns
// of the variables that enter (lasso_lambda_factored), each n p.  The
// gradients agree with OPGlasso's to rounding.  Reached through .Call.
#include "frame.h"
#include "../lasso/factored.h"

#include <Rinternals.h>

#include <cmath>

using sparseindex::at;

extern "C" SEXP si_opg_wide(SEXP X_, SEXP y_, SEXP h_, SEXP lambda_)
{
    const int n = Rf_nrows(X_), p = Rf_ncols(X_);
    if (TYPEOF(X_) != REALSXP || TYPEOF(y_) != REALSXP || Rf_length(y_) != n)
        Rf_error("si_opg_wide: X must be a double matrix and y %d doubles", n);
    const double *X = REAL(X_), *y = REAL(y_);
    const double h = Rf_asReal(h_), lambda = Rf_asReal(lambda_);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, p, n));
    double *B = REAL(out);
    if (p < 1 || n < 1) {
        UNPROTECT(1);
        return out;
    }
    double *w = reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
    double *xbar = reinterpret_cast<double *>(R_alloc(p, sizeof(double)));
    double *c = reinterpret_cast<double *>(R_alloc(p, sizeof(double)));
    double *A = reinterpret_cast<double *>(R_alloc(static_cast<std::size_t>(n) * p,
                                                   sizeof(double)));
    const void *vmax = vmaxget();
    for (int i = 0; i < n; ++i) {
        // The weights of OPGlasso: the kernel about row i, without i, to sum 1.
        calwvec(&n, &p, X, &h, X + i, &n, w);
        w[i] = 0.0;
        colScale(&n, &ONE, w, &dONE);
        // The centres and c of wlasso0.
        const double sw = sum(&n, w);
        const double ybar = sum2(&n, y, w) / sw;
        for (int j = 0; j < p; ++j) xbar[j] = sum2(&n, X + at(0, j, n), w) / sw;
        sumwMatVecCtr(&n, &p, X, xbar, y, &ybar, w, c);
        // Weights that underflow everywhere leave nothing to fit: the
        // gradient is not finite (the caller leaves it out).
        bool finite = R_FINITE(ybar);
        for (int j = 0; j < p && finite; ++j) finite = R_FINITE(c[j]) && R_FINITE(xbar[j]);
        if (!finite) {
            for (int j = 0; j < p; ++j) B[at(j, i, p)] = R_NaN;
            continue;
        }
        for (int j = 0; j < p; ++j) {
            const double *xj = X + at(0, j, n);
            double *aj = A + at(0, j, n);
            for (int k = 0; k < n; ++k) aj[k] = std::sqrt(w[k]) * (xj[k] - xbar[j]);
        }
        sparseindex::lasso::lasso_lambda_factored(n, p, A, A, 1.0, c, lambda,
                                                  sparseindex::kEps, B + at(0, i, p));
        vmaxset(vmax);    // the walk's scratch, released observation by observation
    }
    UNPROTECT(1);
    return out;
}
