// Local linear kernel smoothing in one variable: the level and slope of the
// Gaussian-weighted least-squares line fitted about each evaluation point
// (uniloclin), and the extension of the curve by the lines fitted at the two
// ends of the data (uniloclin_exp).
#include "frame.h"

#include <cmath>
#include <limits>

using sparseindex::extent;

extern "C" {

// At each x0[i] the line y ~ a + b (x - x0[i]) is fitted by weighted least
// squares with weights exp((x_j - x0[i])^2 * kappa) * w_j: a[i] is the curve
// and b[i] its slope there.  Where the slope is not finite, a[i] is the
// kernel-weighted mean of y (NaN when every weight vanishes).
void uniloclin(const int *n, const double *y, const double *x,
               const double *h, const double *w, const int *m,
               const double *x0, double *a, double *b)
{
    const double kappa = (-0.5 / *h) / *h;
    const int nn = *n, nm = *m;
    double *d = sparseindex::scratch<double>(extent(nn));
    double *kw = sparseindex::scratch<double>(extent(nn));
    for (int i = 0; i < nm; ++i) {
        const double t = x0[i];
        for (int j = 0; j < nn; ++j) {
            const double dj = x[j] - t;
            d[j] = dj;
            kw[j] = std::exp(dj * dj * kappa) * w[j];
        }
        uniwlse(n, y, d, kw, a + i, b + i);
    }
    sparseindex::release(kw);
    sparseindex::release(d);
}

// Evaluates at each x0[i] the local line fitted at the nearer end of the
// range [lo, hi] of x: the lower one for points at or below the midpoint,
// the upper one otherwise (a NaN point included).  Points inside the range
// get an end line too.  Without observations (n < 1) there is no range and
// no line: every output is NaN.
void uniloclin_exp(const int *n, const double *y, const double *x,
                   const double *h, const double *w, const int *m,
                   const double *x0, double *yhat, double *slope)
{
    const int nm = *m;
    if (*n < 1) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (int i = 0; i < nm; ++i) {
            yhat[i] = nan;
            slope[i] = nan;
        }
        return;
    }

    int pos;
    double ends[2];                 // lo, hi
    findmin(n, x, &pos, &ends[0]);
    findmax(n, x, &pos, &ends[1]);

    const int two = 2;
    double level[2], grad[2];
    uniloclin(n, y, x, h, w, &two, ends, level, grad);

    const double mid = (ends[0] + ends[1]) * 0.5;
    for (int i = 0; i < nm; ++i) {
        const int e = x0[i] <= mid ? 0 : 1;
        yhat[i] = linepred(&ends[e], &level[e], &grad[e], &x0[i]);
        slope[i] = grad[e];
    }
}

} // extern "C"
