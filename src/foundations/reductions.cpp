// Plain, weighted and centred sums.  Every sum runs in one double from 0.0,
// adding terms in ascending index order with no compensation or blocking, so
// that results are reproducible bit for bit and the formulas elsewhere in the
// library can be written in terms of them.  Counts of zero or less give 0.0
// and read nothing.
#include "frame.h"

#include <cmath>

extern "C" {

double sum(const int *n, const double *x)
{
    double s = 0.0;
    for (int i = 0; i < *n; ++i) s += x[i];
    return s;
}

double sum2(const int *n, const double *x, const double *w)
{
    double s = 0.0;
    for (int i = 0; i < *n; ++i) s += x[i] * w[i];
    return s;
}

double sum3(const int *n, const double *x, const double *v, const double *w)
{
    double s = 0.0;
    for (int i = 0; i < *n; ++i) s += (x[i] * v[i]) * w[i];
    return s;
}

double sum3Ctr(const int *n, const double *x, const double *xbar,
               const double *v, const double *vbar, const double *w)
{
    double s = 0.0;
    if (*n <= 0) return s;
    const double xc = *xbar, vc = *vbar;
    for (int i = 0; i < *n; ++i) s += ((x[i] - xc) * (v[i] - vc)) * w[i];
    return s;
}

double sumabs(const int *n, const double *x)
{
    double s = 0.0;
    for (int i = 0; i < *n; ++i) s += std::fabs(x[i]);
    return s;
}

// Sum of squares of n terms lying inc elements apart: with inc equal to the
// leading dimension of a matrix, the squares along one of its rows.
double sumsqx(const int *n, const double *x, const int *inc)
{
    double s = 0.0;
    if (*n <= 0) return s;
    const std::ptrdiff_t stride = *inc;
    for (std::ptrdiff_t k = 0; k < *n; ++k) {
        const double t = x[k * stride];
        s += t * t;
    }
    return s;
}

// c[j] = sum_i ((X[i,j] - xbar[j]) * (y[i] - ybar)) * w[i]
void sumwMatVecCtr(const int *n, const int *p, const double *X,
                   const double *xbar, const double *y, const double *ybar,
                   const double *w, double *c)
{
    using sparseindex::at;
    for (int j = 0; j < *p; ++j)
        c[j] = sum3Ctr(n, X + at(0, j, *n), xbar + j, y, ybar, w);
}

// G[i,j] = G[j,i] = sum_k ((X[k,i] - xbar[i]) * (X[k,j] - xbar[j])) * w[k].
// Each of the p(p+1)/2 distinct sums is computed once and mirrored, so G is
// symmetric bit for bit.
void sumwMatMatCtr(const int *n, const int *p, const double *X,
                   const double *xbar, const double *w, double *G)
{
    using sparseindex::at;
    const int np = *p;
    for (int i = 0; i < np; ++i) {
        for (int j = i; j < np; ++j) {
            const double g = sum3Ctr(n, X + at(0, i, *n), xbar + i,
                                     X + at(0, j, *n), xbar + j, w);
            G[at(i, j, np)] = g;
            G[at(j, i, np)] = g;
        }
    }
}

} // extern "C"
