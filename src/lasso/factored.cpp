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
// The walk itself is the library's (walk.h), over this column store in place
// of G held whole: on the same G it meets the same breakpoints.
#include "factored.h"
#include "walk.h"

#include <cstring>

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
    double operator()(int i, int j) { return col(j)[i]; }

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
    walk::Scratch s{transient<double>(np), transient<double>(np), transient<double>(np),
                    transient<double>(np), transient<int>(np), transient<int>(np)};
    walk::to_level(np, W, c, lambda, &eps, beta, s);
}

} // namespace lasso
} // namespace sparseindex
