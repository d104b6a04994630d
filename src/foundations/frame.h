// The calling frame shared by every routine of the library: R's allocator,
// BLAS and LAPACK through R's own headers, the one-letter option strings,
// and the tolerance of the lasso engine.
#ifndef SPARSEINDEX_FRAME_H
#define SPARSEINDEX_FRAME_H

#ifndef USE_FC_LEN_T
#define USE_FC_LEN_T
#endif
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif

#include <R.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <cstddef>

#include "sparseindex.h"

// Everything here has internal linkage: the shared library exports only the
// C names of the public header.
namespace sparseindex {
namespace {

// Distance from 1.0 to the next larger double.  The lasso engine takes a
// step only when it exceeds this, and a sum of slopes at or below it counts
// as zero.
constexpr double kEps = 0x1p-52;

// Option strings for BLAS and LAPACK, passed together with FCONE.
constexpr char kN[] = "N";
constexpr char kT[] = "T";
constexpr char kL[] = "L";
constexpr char kR[] = "R";

// An int count as an element count: counts of zero or less take nothing.
inline std::size_t extent(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Elements of an n x n matrix, computed in size_t: n * n overflows int
// beyond n = 46340.
inline std::size_t square(int n) { return extent(n) * extent(n); }

// Offset of element (i, j) of a column-major matrix with leading dimension ld.
inline std::size_t at(int i, int j, int ld)
{
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(ld) * static_cast<std::size_t>(j);
}

// Zero-filled scratch from R's allocator, which raises an R error instead of
// returning when it cannot allocate.  Every array taken is handed back with
// release() before the routine returns.
template <class T>
T *scratch(std::size_t count)
{
    return static_cast<T *>(R_chk_calloc(count, sizeof(T)));
}

inline void release(void *ptr) { R_chk_free(ptr); }

} // namespace
} // namespace sparseindex

#endif // SPARSEINDEX_FRAME_H
