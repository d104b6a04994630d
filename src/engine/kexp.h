// The Gaussian kernel's exponential, exp(x) for x <= 0, in a form the
// compiler can evaluate several lanes at a time.
//
// A step of the exact engine evaluates n (n - 1) / 2 kernel values, and
// the C library's exp() (a call per value, with its own range checks)
// takes about half of the step's time at n = 1000.  This is the textbook
// method in straight-line arithmetic:
//   x = k ln 2 + r, k = round(x / ln 2), |r| <= ln 2 / 2,
// with r formed in two parts (Cody and Waite: ln 2 = L1 + L2, L1 with its
// last 21 bits zero, so that k L1 is exact for |k| < 2^11), exp(r) by its
// Taylor polynomial of degree 13 (truncation error below 1e-17 relative on
// that interval) in Horner's form, and the factor 2^k built from its bits.
// Rounding: within 1 unit in the last place of the C library's exp()
// (checked over the whole range in the C++ tests).
//
// The range: k runs from 0 down to about -2020 (x clamped at -1400); 2^k is
// the product of two normal factors, so that values in the subnormal range
// (x below -708.4) are rounded once, as exp() rounds them, and values below
// half the smallest subnormal (x below -745.1) are 0.  The argument must
// not be NaN (the engine passes an index it has checked to be finite);
// -Inf gives 0.  No branches, so that the compiler can vectorise loops of
// it.
#ifndef SPARSEINDEX_ENGINE_KEXP_H
#define SPARSEINDEX_ENGINE_KEXP_H

#include <cstdint>
#include <cstring>

// A variant of the exact engine's kernel for x86-64 processors with AVX2
// and FMA, chosen at run time (GCC and Clang: target attributes and
// __builtin_cpu_supports).
#if defined(__GNUC__) && defined(__x86_64__)
#define SPARSEINDEX_HAVE_WIDE_KERNEL 1
#else
#define SPARSEINDEX_HAVE_WIDE_KERNEL 0
#endif

#if defined(__GNUC__)
#define SPARSEINDEX_ALWAYS_INLINE __attribute__((always_inline))
#else
#define SPARSEINDEX_ALWAYS_INLINE
#endif

// A loop over kernel values to be evaluated several lanes at a time (with
// OpenMP's simd directive when the compiler has OpenMP; a plain loop
// otherwise).  The lanes are independent values, so the result of every
// element is the same as in the plain loop.
#ifdef _OPENMP
#define SPARSEINDEX_SIMD _Pragma("omp simd")
#else
#define SPARSEINDEX_SIMD
#endif

namespace sparseindex {
namespace engine {

inline std::uint64_t kexp_bits(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double kexp_from_bits(std::uint64_t b)
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

inline double kernel_exp(double x)
{
    constexpr double log2e = 1.4426950408889634074;
    constexpr double ln2_hi = 6.93147180369123816490e-01; // 0x3fe62e42fee00000
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    // 1.5 * 2^52: adding it rounds to an integer in the last bits.
    constexpr double shifter = 6755399441055744.0;
    // Below -1400 (and at -Inf) the value is 0 either way; the clamp keeps
    // k within the exponents of the two factors.  The mask is all ones
    // where x - lo is negative, taken from its sign bit (a comparison would
    // be a branch to the compiler).
    constexpr double lo = -1400.0;
    const std::uint64_t below = std::uint64_t(0) - (kexp_bits(x - lo) >> 63);
    const double xc = kexp_from_bits((kexp_bits(x) & ~below) | (kexp_bits(lo) & below));
    const double t = xc * log2e + shifter;
    const double kd = t - shifter;
    const double r = (xc - kd * ln2_hi) - kd * ln2_lo;
    double p = 1.0 / 6227020800.0;            // 1/13!
    p = p * r + 1.0 / 479001600.0;            // 1/12!
    p = p * r + 1.0 / 39916800.0;             // 1/11!
    p = p * r + 1.0 / 3628800.0;              // 1/10!
    p = p * r + 1.0 / 362880.0;               // 1/9!
    p = p * r + 1.0 / 40320.0;                // 1/8!
    p = p * r + 1.0 / 5040.0;                 // 1/7!
    p = p * r + 1.0 / 720.0;                  // 1/6!
    p = p * r + 1.0 / 120.0;                  // 1/5!
    p = p * r + 1.0 / 24.0;                   // 1/4!
    p = p * r + 1.0 / 6.0;                    // 1/3!
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // 2^k = 2^k1 2^k2 with k1 = round(k / 2): both factors normal for k down
    // to -2044, and the product rounded once where it is subnormal.  Each
    // exponent as an integer from the bits of shifter + k_i (exact).
    const double k1d = (kd * 0.5 + shifter) - shifter;
    const double k2d = kd - k1d;
    const std::uint64_t k1 = kexp_bits(k1d + shifter) - kexp_bits(shifter);
    const std::uint64_t k2 = kexp_bits(k2d + shifter) - kexp_bits(shifter);
    return (p * kexp_from_bits((k1 + 1023u) << 52)) * kexp_from_bits((k2 + 1023u) << 52);
}

} // namespace engine
} // namespace sparseindex

#endif
