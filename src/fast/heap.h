// Scratch of the fast engine that is given back as soon as it is no longer
// needed.
//
// R's transient allocator (R_alloc) releases its blocks only when R's
// garbage collector next runs, which at n = 10^6 can be several steps later:
// the blocks of successive phases of a call (the local lines, then the
// normal equations, a batch of columns at a time) and of successive calls
// then pile up, and the peak memory of a fit is several times what any one
// phase holds.  A Heap takes its blocks from malloc and frees them at once,
// when a phase ends (release() to a mark()) or when the Heap goes out of
// scope.  Allocation happens only outside parallel regions.  Should malloc
// fail, every block is freed first and the call then ends with an R error
// naming the size, so that nothing leaks across the jump (the frames it
// crosses hold nothing else to release).
#ifndef SPARSEINDEX_FAST_HEAP_H
#define SPARSEINDEX_FAST_HEAP_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif

#include <R.h>
#include <Rinternals.h>

#include <cstddef>
#include <cstdlib>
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
        if (used_ == kSlots) fail("too many scratch blocks", 0.0);
        const std::size_t bytes = count * sizeof(T);
        void *p = fill ? std::calloc(count, sizeof(T)) : std::malloc(bytes);
        if (!p) fail("cannot allocate", static_cast<double>(bytes));
        block_[used_++] = p;
        return static_cast<T *>(p);
    }
    // The blocks taken so far; release(m) frees those taken after mark m.
    std::size_t mark() const { return used_; }
    void release(std::size_t m)
    {
        while (used_ > m) std::free(block_[--used_]);
    }

private:
    static constexpr std::size_t kSlots = 64;
    void *block_[kSlots] = {};
    std::size_t used_ = 0;

    [[noreturn]] void fail(const char *what, double bytes)
    {
        release(0);
        if (bytes > 0)
            Rf_error("the fast engine %s %.1f MB of scratch", what, bytes / 1048576.0);
        Rf_error("the fast engine: %s", what);
    }
};

} // namespace fast
} // namespace sparseindex

#endif // SPARSEINDEX_FAST_HEAP_H
