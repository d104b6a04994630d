// Scratch of the fast engine that is given back as soon as it is no longer
// needed.
//
// R's transient allocator (R_alloc) releases its blocks only when R's
// garbage collector next runs, which at n = 10^6 can be several steps later:
// the blocks of successive phases of a call (the local lines, then the
// normal equations, a batch of columns at a time) and of successive calls
// then pile up, and the peak memory of a fit is several times what any one
// phase holds.  A Heap takes its blocks from R's allocator for scratch that
// outlives no call (R_Calloc, zero-filled) and frees them at once, when a
// phase ends (release() to a mark()) or when the Heap goes out of scope.
// Allocation happens only outside parallel regions.  Should an allocation
// fail, R_Calloc ends the call with an R error naming the size; the blocks
// this Heap held until then are not freed on that jump (as with the rest of
// the library's scratch), a loss bounded by the memory that just ran out.
#ifndef SPARSEINDEX_FAST_HEAP_H
#define SPARSEINDEX_FAST_HEAP_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif

#include <R.h>
#include <Rinternals.h>

#include <cstddef>
#include <cstring>

namespace sparseindex {
namespace fast {

class Heap {
public:
    Heap() = default;
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;
    ~Heap() { release(0); }

    // `count` elements of T, zero-filled unless `fill` is false.
    template <class T>
    T *take(std::size_t count, bool fill = true)
    {
        if (count == 0) count = 1;
        (void) fill;  // R_Calloc zero-fills every block
        if (used_ == kSlots) fail("too many scratch blocks");
        void *p = R_chk_calloc(count, sizeof(T));
        block_[used_++] = p;
        return static_cast<T *>(p);
    }
    // The blocks taken so far; release(m) frees those taken after mark m.
    std::size_t mark() const { return used_; }
    void release(std::size_t m)
    {
        while (used_ > m) R_chk_free(block_[--used_]);
    }

private:
    static constexpr std::size_t kSlots = 64;
    void *block_[kSlots] = {};
    std::size_t used_ = 0;

    [[noreturn]] void fail(const char *what)
    {
        release(0);
        Rf_error("the fast engine: %s", what);
    }
};

} // namespace fast
} // namespace sparseindex

#endif // SPARSEINDEX_FAST_HEAP_H
