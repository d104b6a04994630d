// The lasso at a level for G = A' B / scale given by its factors (n x p
// each, n < p): the homotopy of lasso_lambda, step for step, with G's
// columns formed when their variables enter instead of G held whole.
//
// The walk reads G only through the columns of variables that are or have
// been active: the first step reads the column of the first variable, an
// entry the column of the entering one (its raw row against the inactive
// variables, its factor row against the active ones), a removal the active
// block.  A column costs one product A' B_j (n p), the walk as many of them
// as variables enter, against n p^2 for forming G and p^2 for each copy of
// it.  The factor L keeps its leading dimension p (the raw rows of the
// inactive variables sit below the factor, as in lasso_lambda) but only as
// many columns as there are active variables, grown when the active set
// outgrows them; with G of rank at most n the active set stays near n.
//
// Every decision of the walk (step lengths, ties, the cycle check) is that
// of lasso_step and lasso_lambda, written out again here around the column
// store, and the library's steplength, update and interpolation routines are
// called as they are: on the same G the walk meets the same breakpoints.
#include "frame.h"
#include "factored.h"

#include <cmath>
#include <cstring>
#include <limits>

// Last: its macros rename common words.
#include <Rmath.h>

using sparseindex::at;
using sparseindex::kL;
using sparseindex::kN;
using sparseindex::kR;
using sparseindex::kT;

namespace {

// Scratch that lives until the .Call returns (R_alloc), zero-filled.
template <class T>
T *transient(std::size_t count)
{
    if (count == 0) count = 1;
    T *p = reinterpret_cast<T *>(R_alloc(count, sizeof(T)));
    std::memset(static_cast<void *>(p), 0, count * sizeof(T));
    return p;
}

// The columns of G met so far, and the factor with as many columns as it
// needs.
class Walk {
public:
    Walk(int n, int p, const double *A, const double *B, double scale)
        : n_(n), p_(p), A_(A), B_(B), scale_(scale)
    {
        slot_ = transient<int>(p);
        for (int j = 0; j < p; ++j) slot_[j] = -1;
        ccap_ = p < 16 ? p : 16;
        cols_ = transient<double>(static_cast<std::size_t>(p) * ccap_);
        lcap_ = p < 16 ? p : 16;
        L = transient<double>(static_cast<std::size_t>(p) * lcap_);
    }

    // Column j of G.
    const double *col(int j)
    {
        if (slot_[j] < 0) {
            if (ncol_ == ccap_) {
                const int cap = 2 * ccap_ < p_ ? 2 * ccap_ : p_;
                double *more = transient<double>(static_cast<std::size_t>(p_) * cap);
                std::memcpy(more, cols_, sizeof(double) * static_cast<std::size_t>(p_) * ncol_);
                cols_ = more;
                ccap_ = cap;
            }
            double *out = cols_ + static_cast<std::size_t>(p_) * ncol_;
            const double one = 1.0, zero = 0.0;
            const int ione = 1;
            F77_CALL(dgemv)("T", &n_, &p_, &one, A_, &n_,
                            B_ + static_cast<std::size_t>(n_) * j, &ione, &zero, out,
                            &ione FCONE);
            if (scale_ != 1.0)
                for (int k = 0; k < p_; ++k) out[k] /= scale_;
            slot_[j] = ncol_++;
        }
        return cols_ + static_cast<std::size_t>(p_) * slot_[j];
    }
    double G(int i, int j) { return col(j)[i]; }

    // At least `m` columns of L, its contents kept.
    void reserve(int m)
    {
        if (m <= lcap_) return;
        int cap = 2 * lcap_;
        if (cap < m) cap = m;
        if (cap > p_) cap = p_;
        double *more = transient<double>(static_cast<std::size_t>(p_) * cap);
        std::memcpy(more, L, sizeof(double) * static_cast<std::size_t>(p_) * lcap_);
        L = more;
        lcap_ = cap;
    }

    double *L;

private:
    int n_, p_;
    const double *A_, *B_;
    double scale_;
    int *slot_;
    double *cols_;
    int ncol_ = 0, ccap_, lcap_;
};

// As lasso_1st_step.
void first_step(int np, Walk &W, const double *c, double *lam, int *act, int *nact,
                int *event, double *beta)
{
    for (int i = 0; i < np; ++i) {
        act[i] = i;
        beta[i] = 0.0;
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

// As lasso_add.
void add(int np, Walk &W, int k, int *act, int *nact)
{
    const int m = *nact;
    if (m < 0 || m >= np) return;
    W.reserve(m + 1);
    double *L = W.L;
    if (k != m) {
        const int moved = act[m];
        act[m] = act[k];
        act[k] = moved;
        if (m > 0) F77_CALL(dcopy)(&m, L + m, &np, L + k, &np);
    }
    const int v = act[m];
    const double *cv = W.col(v);
    for (int i = m + 1; i < np; ++i) L[at(i, m, np)] = cv[act[i]];
    for (int j = 0; j < m; ++j) L[at(m, j, np)] = W.G(v, act[j]);
    if (m > 0)
        F77_CALL(dtrsm)(kR, kL, kT, kN, &ONE, &m, &dONE, L, &np, L + m, &np
                        FCONE FCONE FCONE FCONE);
    const double s = sumsqx(&m, L + m, &np);
    L[at(m, m, np)] = std::sqrt(W.col(v)[v] - s);
    *nact = m + 1;
}

// As lasso_remove.
void remove(int np, Walk &W, int k, int *act, int *nact)
{
    if (*nact < 1) return;
    double *L = W.L;
    const int m = *nact - 1;
    const int v = act[k];
    *nact = m;
    if (k != m) {
        act[k] = act[m];
        act[m] = v;
        const int below = np - m - 1;
        if (below > 0)
            F77_CALL(dcopy)(&below, L + at(m + 1, m, np), &ONE, L + at(m + 1, k, np), &ONE);
        if (k > 0) F77_CALL(dcopy)(&k, L + m, &np, L + k, &np);
        for (int j = k; j < m; ++j)
            for (int i = j; i < m; ++i) L[at(i, j, np)] = W.G(act[i], act[j]);
        const int nt = m - k;
        if (k > 0)
            F77_CALL(dsyrk)(kL, kN, &nt, &k, &dnONE, L + k, &np, &dONE,
                            L + at(k, k, np), &np FCONE FCONE);
        int info = 0;
        F77_CALL(dpotrf)(kL, &nt, L + at(k, k, np), &np, &info FCONE);
    }
    for (int j = 0; j < m; ++j) L[at(m, j, np)] = W.G(v, act[j]);
}

// As the due_now() of lasso_step: events due at once (ties).
bool due_now(int p, int m, const int *act, const double *c, double lam,
             const double *beta, const double *dir, const double *sgn,
             const double *gdir, double eps, int *pos, int *add_flag)
{
    const double rate = std::sqrt(eps);
    for (int i = 0; i < m; ++i) {
        const double t = -beta[act[i]] / dir[i];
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

// As lasso_step.
void step(int np, Walk &W, double *c, const double *eps, double *lam, int *act,
          int *nact, int *event, double *beta, double *stepl, double *dir,
          double *sgn, double *gdir)
{
    const int m = *nact;
    for (int i = 0; i < m; ++i) {
        const double s = Rf_sign(c[act[i]]);
        sgn[i] = s;
        dir[i] = s;
    }
    if (m > 0) {
        int info = 0;
        F77_CALL(dpotrs)(kL, nact, &ONE, W.L, &np, dir, &np, &info FCONE);
    }
    int add_flag = 0, pos = 0;
    double best = *lam + 1.0;
    lasso_steplength_remove(nact, act, beta, dir, eps, &best, &pos);
    if (m < np) {
        if (m > 0) {
            const int rows = np - m;
            F77_CALL(dgemv)(kN, &rows, nact, &dONE, W.L + m, &np, dir, &ONE, &dZERO,
                            gdir, &ONE FCONE);
        } else {
            for (int i = 0; i < np; ++i) gdir[i] = 0.0;
        }
        lasso_steplength_add(&np, nact, act, c, lam, gdir, eps, &best, &pos, &add_flag);
    }
    if (*lam > 0.0 && due_now(np, m, act, c, *lam, beta, dir, sgn, gdir, *eps, &pos,
                              &add_flag))
        best = 0.0;

    if (best < *lam) {
        *stepl = best;
        lasso_update_beta(&np, nact, act, stepl, dir, gdir, sgn, lam, c, beta);
        if (add_flag == 1) {
            *event = act[pos] + 1;
            add(np, W, pos, act, nact);
        } else {
            *event = ~act[pos];
            beta[act[pos]] = 0.0;
            remove(np, W, pos, act, nact);
        }
    } else {
        const double t = *lam;
        *stepl = t;
        *lam = 0.0;
        *event = 0;
        for (int i = 0; i < m; ++i) beta[act[i]] += t * dir[i];
    }
}

void record_pattern(int p, const int *act, int nact, const double *c, int *signs)
{
    for (int k = 0; k < p; ++k) signs[k] = 0;
    for (int i = 0; i < nact; ++i) signs[act[i]] = c[act[i]] > 0.0 ? 1 : -1;
}

bool same_pattern(const int *act, int nact, const double *c, const int *signs,
                  int recorded_nact)
{
    if (nact != recorded_nact) return false;
    for (int i = 0; i < nact; ++i)
        if (signs[act[i]] != (c[act[i]] > 0.0 ? 1 : -1)) return false;
    return true;
}

} // namespace

namespace sparseindex {
namespace lasso {

// As lasso_lambda: the walk down to the first breakpoint at or below the
// level, the interpolation between the last two states, NaN for a level
// below 0 or a walk that goes round in a loop (Brent's check, see there).
void lasso_lambda_factored(int n, int p, const double *A, const double *B,
                           double scale, double *c, double lambda, double eps,
                           double *beta)
{
    const int np = p;
    if (np < 1) return;
    Walk W(n, p, A, B, scale);
    double *dir = transient<double>(np), *sgn = transient<double>(np);
    double *gdir = transient<double>(np), *beta_prev = transient<double>(np);
    int *act = transient<int>(np), *pattern = transient<int>(np);

    double lam = 0.0, stepl = 0.0;
    int nact = 0, event = 0;
    first_step(np, W, c, &lam, act, &nact, &event, beta);

    const double target = lambda;
    if (!(target >= lam)) {
        double lam_prev = lam;
        long long steps = 0, next_record = 1;
        int recorded_nact = -1, recorded_event = 0;
        bool looping = false;
        do {
            for (int k = 0; k < np; ++k) beta_prev[k] = beta[k];
            lam_prev = lam;
            step(np, W, c, &eps, &lam, act, &nact, &event, beta, &stepl, dir, sgn, gdir);
            if (event == 0) break;
            ++steps;
            if (event == recorded_event &&
                same_pattern(act, nact, c, pattern, recorded_nact)) {
                looping = true;
                break;
            }
            if (steps == next_record) {
                record_pattern(np, act, nact, c, pattern);
                recorded_nact = nact;
                recorded_event = event;
                next_record *= 2;
            }
        } while (lam > target);

        if (looping || target < 0.0) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            for (int k = 0; k < np; ++k) beta[k] = nan;
        } else {
            interpolation(&np, &lam_prev, beta_prev, &lam, beta, &target, beta);
        }
    }
}

} // namespace lasso
} // namespace sparseindex
