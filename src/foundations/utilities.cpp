// Small in-place vector and matrix utilities: column scaling, extremum
// searches, symmetrisation, linear interpolation, line evaluation and a
// Cholesky solve.  None takes scratch storage.
#include "frame.h"

#include <cmath>

using sparseindex::at;

extern "C" {

// Scales every column of the n x p matrix A to sum to target: one division
// per column, then multiplications.
void colScale(const int *n, const int *p, double *A, const double *target)
{
    if (*n <= 0) return;
    for (int j = 0; j < *p; ++j) {
        double *col = A + at(0, j, *n);
        const double f = *target / sum(n, col);
        for (int k = 0; k < *n; ++k) col[k] *= f;
    }
}

// The searches below start from x[0] whatever n is and replace the current
// extreme only on a strict comparison: ties keep the earliest position, and a
// NaN (for which every comparison is false) is never taken after position 0.

void maxabs(const int *n, const double *x, double *value, int *index)
{
    double v = std::fabs(x[0]);
    int k = 0;
    for (int i = 1; i < *n; ++i) {
        const double a = std::fabs(x[i]);
        if (a > v) { v = a; k = i; }
    }
    *value = v;
    *index = k;
}

void findmin(const int *n, const double *x, int *index, double *value)
{
    double v = x[0];
    int k = 0;
    for (int i = 1; i < *n; ++i)
        if (x[i] < v) { v = x[i]; k = i; }
    *index = k;
    *value = v;
}

void findmax(const int *n, const double *x, int *index, double *value)
{
    double v = x[0];
    int k = 0;
    for (int i = 1; i < *n; ++i)
        if (x[i] > v) { v = x[i]; k = i; }
    *index = k;
    *value = v;
}

// Copies the strict lower triangle of the n x n matrix A onto its upper one.
void fill_sym_mat(const int *n, double *A)
{
    const int m = *n;
    for (int i = 0; i + 1 < m; ++i)
        for (int k = i + 1; k < m; ++k) A[at(i, k, m)] = A[at(k, i, m)];
}

// out = e*y1 + (1 - e)*y2 with e = (t2 - t)/(t2 - t1): y1 at t1, y2 at t2,
// and the same line beyond them.  Element i of both inputs is read before
// out[i] is written, so out may be y1 or y2.
void interpolation(const int *n, const double *t1, const double *y1,
                   const double *t2, const double *y2, const double *t,
                   double *out)
{
    const double e = (*t2 - *t) / (*t2 - *t1);
    const double f = 1.0 - e;
    for (int i = 0; i < *n; ++i) {
        const double a = e * y1[i];
        const double b = f * y2[i];
        out[i] = a + b;
    }
}

double linepred(const double *t0, const double *level, const double *slope,
                const double *t)
{
    return (*t - *t0) * *slope + *level;
}

// Solves A Z = B for symmetric positive definite A (lower triangle read),
// leaving the Cholesky factor in the lower triangle of A and Z in B.  A
// matrix that is not positive definite is not reported: the solve runs on
// the part that was factored.  Empty systems are returned as they are,
// rather than handed to LAPACK, which rejects a leading dimension of 0.
void solve(const int *n, const int *nrhs, double *A, double *B)
{
    if (*n < 1) return;
    int info = 0;
    F77_CALL(dpotrf)(sparseindex::kL, n, A, n, &info FCONE);
    if (*nrhs < 1) return;
    F77_CALL(dpotrs)(sparseindex::kL, n, nrhs, A, n, B, n, &info FCONE);
}

} // extern "C"
