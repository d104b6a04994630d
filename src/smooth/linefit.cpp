// Weighted straight-line fits y ~ a + b x in one variable: by least squares
// (uniwlse) and with the slope soft-thresholded at a penalty level
// (unilasso, the lasso for one slope with an unpenalised intercept).
//
// Both make five passes over the points: the weight total S, the weighted
// means of x and y, and then the sums of squares and cross-products centred
// at those means (never formed from raw moments, which cancel badly when the
// means are large against the spread).  Nothing is tested: degenerate data
// give what the formulas give, and a non-finite slope is written as it is,
// with the intercept falling back to the weighted mean of y.
#include "frame.h"

#include <cmath>

namespace {

struct Moments {
    double xbar, ybar, sxx, sxy;
};

Moments centred_moments(const int *n, const double *y, const double *x,
                        const double *w)
{
    Moments mo;
    const double s = sum(n, w);
    mo.xbar = sum2(n, x, w) / s;
    mo.ybar = sum2(n, y, w) / s;
    mo.sxx = sum3Ctr(n, x, &mo.xbar, x, &mo.xbar, w);
    mo.sxy = sum3Ctr(n, x, &mo.xbar, y, &mo.ybar, w);
    return mo;
}

// The intercept of the line with slope b through the weighted centroid; the
// weighted mean of y when b is not finite.
double intercept(const Moments &mo, double b)
{
    return R_finite(b) ? mo.ybar - mo.xbar * b : mo.ybar;
}

} // namespace

extern "C" {

void uniwlse(const int *n, const double *y, const double *x, const double *w,
             double *a, double *b)
{
    const Moments mo = centred_moments(n, y, x, w);
    const double slope = mo.sxy / mo.sxx;
    *b = slope;
    *a = intercept(mo, slope);
}

// Minimises (1/2) sum_i w_i (y_i - a - b x_i)^2 + lambda |b| for lambda >= 0:
// b = sign(Sxy) (|Sxy| - lambda)_+ / Sxx.  |Sxy| = lambda gives b = 0.  A
// negative lambda gives a = b = 0 without reading the data; a NaN lambda
// fails both comparisons and gives a NaN slope.
void unilasso(const int *n, const double *y, const double *x, const double *w,
              const double *lambda, double *a, double *b)
{
    const double lam = *lambda;
    if (lam < 0.0) {
        *a = 0.0;
        *b = 0.0;
        return;
    }
    const Moments mo = centred_moments(n, y, x, w);
    const double abs_sxy = std::fabs(mo.sxy);
    double slope;
    if (abs_sxy <= lam) {
        slope = 0.0;
    } else {
        const double r = lam / abs_sxy;
        slope = (mo.sxy * (1.0 - r)) / mo.sxx;
    }
    *b = slope;
    *a = intercept(mo, slope);
}

} // extern "C"
