// Kernel sums of the exact engine for the linear operators of the smoother:
// the hat-matrix pieces of the joint leave-one-out errors, the variance
// sums of the link and the traces of its smoother matrix.
//
// Every one of them is built from sums of the form, at a target t,
//     F_k(t) = sum_i q_i K(u_i, t) (u_i - t)^k,   k = 0, 1, 2,
//     K(u, t) = exp(-(u - t)^2 / (2 h^2)),
// for a few source vectors q side by side (the fast engine's si_fast_sums
// takes the same arguments and returns the same matrix, in linear time).
// The local line centred at c weighs observation i by k_i = w_i K(u_i, c),
// and with S_k = sum_i k_i (u_i - c)^k, dbar = S_1 / S_0 and
// Suu = S_2 - S_1^2 / S_0 its equivalent kernel at a point t is
//     l_i(t) = k_i (alpha + beta (u_i - c)),
//     alpha = 1 / S_0 - tau dbar / Suu,  beta = tau / Suu,  tau = t - c - dbar,
// so that the smoother applied to a vector z, its transpose applied to a
// vector v and the sums of squared weights are all kernel sums (R/hat.R).
//
// Here each target's kernel values are formed once into a buffer of its
// thread and every vector's sums taken from them in a fixed order
// (power_sums()):
// O(n m) exponentials and O(n m (width)) products, memory O(n) per thread
// beyond the output, no n x m matrix.  Threads share out the targets, never
// the terms of one sum, so the results are the same for any thread count.
#include "engine.h"
#include "kexp.h"

using namespace sparseindex::engine;

namespace {

// The kernel values and offsets of one target: the C library's exp(), or on
// x86-64 processors with AVX2 and FMA the lanes of kernel_exp() (within one
// unit in the last place of exp()) four at a time, as the exact engine's
// step evaluates its kernel (the choice made once per process).
void kernel_row(int n, const double *u, double tj, double kappa, double *kv, double *dv)
{
    for (int i = 0; i < n; ++i) {
        const double d = u[i] - tj;
        dv[i] = d;
        kv[i] = std::exp(d * d * kappa);
    }
}

#if SPARSEINDEX_HAVE_WIDE_KERNEL
__attribute__((target("avx2,fma"))) void kernel_row_wide(
    int n, const double *u, double tj, double kappa, double *kv, double *dv)
{
    SPARSEINDEX_SIMD
    for (int i = 0; i < n; ++i) {
        const double d = u[i] - tj;
        dv[i] = d;
        kv[i] = kernel_exp(d * d * kappa);
    }
}

bool wide_available()
{
    static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return ok;
}
#endif

// F_k = sum_i q_i kv_i dv_i^k for k = 0 .. kmax, each sum taken in four
// interleaved partial sums (i mod 4) added pairwise at the end: a fixed
// order, so the same for any thread count, and four independent chains
// of additions instead of one.
void power_sums(int n, const double *q, const double *kv, const double *dv, int kmax,
                double *f)
{
    double s0[4] = {0, 0, 0, 0}, s1[4] = {0, 0, 0, 0}, s2[4] = {0, 0, 0, 0};
    const int n4 = n - n % 4;
    if (kmax == 0) {
        for (int i = 0; i < n4; i += 4)
            for (int l = 0; l < 4; ++l) s0[l] += q[i + l] * kv[i + l];
    } else if (kmax == 1) {
        for (int i = 0; i < n4; i += 4)
            for (int l = 0; l < 4; ++l) {
                const double a = q[i + l] * kv[i + l];
                s0[l] += a;
                s1[l] += a * dv[i + l];
            }
    } else {
        for (int i = 0; i < n4; i += 4)
            for (int l = 0; l < 4; ++l) {
                const double a = q[i + l] * kv[i + l];
                const double b = a * dv[i + l];
                s0[l] += a;
                s1[l] += b;
                s2[l] += b * dv[i + l];
            }
    }
    for (int i = n4; i < n; ++i) {
        const double a = q[i] * kv[i];
        s0[i - n4] += a;
        s1[i - n4] += a * dv[i];
        s2[i - n4] += a * dv[i] * dv[i];
    }
    f[0] = (s0[0] + s0[1]) + (s0[2] + s0[3]);
    f[1] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
    f[2] = (s2[0] + s2[1]) + (s2[2] + s2[3]);
}

} // namespace

extern "C" {

// Sources u (n) with vectors q (n x ns, by column), highest powers kmax
// (ns, each 0..2), targets t (m), bandwidth h; with leave_out (targets the
// sources, m = n) the target's own term is left out.  Returns the
// width x m matrix of sums (width = sum_s (kmax_s + 1)), a column per
// target, rows F_0 .. F_kmax[s] for each vector s in turn.
SEXP si_exact_sums(SEXP u_, SEXP q_, SEXP kmax_, SEXP t_, SEXP h_, SEXP leave_out_,
                   SEXP threads_)
{
    const int n = Rf_length(u_), m = Rf_length(t_), ns = Rf_length(kmax_);
    const int *kmax = INTEGER(kmax_);
    int width = 0;
    for (int s = 0; s < ns; ++s) {
        if (kmax[s] < 0 || kmax[s] > 2)
            Rf_error("powers of the kernel sums must lie in 0 .. 2");
        width += kmax[s] + 1;
    }
    if (Rf_xlength(q_) != static_cast<R_xlen_t>(n) * ns)
        Rf_error("the source vectors must form an n x %d matrix", ns);
    const bool loo = Rf_asLogical(leave_out_) == 1;
    if (loo && m != n) Rf_error("leaving out needs the targets to be the sources");
    const double *u = REAL(u_), *q = REAL(q_), *t = REAL(t_);
    const double h = Rf_asReal(h_);
    const double kappa = (-0.5 / h) / h;
    const int nt = thread_count(threads_);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, width, m));
    double *F = REAL(out);
    if (n == 0 || m == 0) {
        for (R_xlen_t k = 0; k < static_cast<R_xlen_t>(width) * m; ++k) F[k] = 0.0;
        UNPROTECT(1);
        return out;
    }
    // Per thread: the kernel values and the offsets u_i - t of one target.
    const std::size_t stride = static_cast<std::size_t>(n) + 8;
    double *buf = transient<double>(2 * stride * nt, false);
#if SPARSEINDEX_HAVE_WIDE_KERNEL
    // kernel_exp() takes no NaN: an index that is not finite everywhere
    // takes the library's exp(), which handles every input.
    bool finite = true;
    for (int i = 0; i < n; ++i) finite = finite && R_finite(u[i]);
    const bool wide = finite && wide_available();
#endif
    Interrupt intr;
    const int block = block_size(static_cast<std::size_t>(n) * (width + 4), nt);
    for (int j0 = 0; j0 < m; j0 += block) {
        const int j1 = m - j0 < block ? m : j0 + block;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
        for (int j = j0; j < j1; ++j) {
#ifdef _OPENMP
            const int id = omp_get_thread_num();
#else
            const int id = 0;
#endif
            double *kv = buf + 2 * stride * id;
            double *dv = kv + stride;
            double *Fj = F + static_cast<std::size_t>(width) * j;
            if (!R_finite(t[j])) {
                // No kernel at a target that is not a number.
                for (int k = 0; k < width; ++k) Fj[k] = NA_REAL;
                continue;
            }
#if SPARSEINDEX_HAVE_WIDE_KERNEL
            if (wide) kernel_row_wide(n, u, t[j], kappa, kv, dv);
            else
#endif
                kernel_row(n, u, t[j], kappa, kv, dv);
            if (loo) kv[j] = 0.0;
            int row = 0;
            for (int s = 0; s < ns; ++s) {
                const double *qs = q + static_cast<std::size_t>(n) * s;
                double f[3];
                power_sums(n, qs, kv, dv, kmax[s], f);
                for (int k = 0; k <= kmax[s]; ++k) Fj[row++] = f[k];
            }
        }
        if (intr.poll()) {
            UNPROTECT(1);
            return interrupted_marker();
        }
    }
    UNPROTECT(1);
    return out;
}

} // extern "C"
