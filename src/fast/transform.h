// The one-dimensional fast Gauss transform (transform.cpp, whose opening
// comment derives it and bounds its error): for source points u_i with
// vectors q_i (a few side by side), the sums
//     F_k(t) = sum_i q_i K(u_i, t) (u_i - c)^k,   k = 0, 1, 2,
//     K(u, t) = exp(-(u - t)^2 / (2 h^2)),
// at every target t, with the powers about c = t + shift, optionally
// leaving each target's own source out (targets = sources).  The engine's
// sums (fast.cpp) and any other kernel sums on the index are built on it:
// make_boxes() sorts and boxes the sources, target_groups() boxes other
// targets (a step's targets are its sources: B.g), set_series() names the
// vectors and their powers, transform() sums.  Scratch that lives beyond a
// call comes from a Heap; a Stop is asked between blocks of work whether to
// stop (a user interrupt), and transform() then returns FALSE.
#ifndef SPARSEINDEX_FAST_TRANSFORM_H
#define SPARSEINDEX_FAST_TRANSFORM_H

#include "heap.h"

#include <cstddef>

namespace sparseindex {
namespace fast {

constexpr int kDirect = 16;        // default: boxes of at most this many sources are summed directly
constexpr int kTaylorMin = 24;     // default: boxes of fewer targets are evaluated point by point
constexpr int kMaxPow = 2;         // highest power of (u_i - c)

// Asked from the master thread, outside parallel regions, between blocks of
// work: TRUE stops the work in hand.
class Stop {
public:
    virtual bool poll() = 0;

protected:
    ~Stop() = default;
};

// Points x in the sorted order `ord` (xs: their values in that order), cut
// into boxes of width at most `width` (u units) from the first point of
// each: box b holds sorted positions start[b] .. start[b+1]-1, spans lo[b]
// .. hi[b] about centre[b], with half-width half[b] in scaled units; box[k]
// is the box of sorted position k.  Every pass over the points runs in
// sorted order and reads xs, never x through ord: at large n a read through
// the permutation misses the cache nearly every time.
struct Groups {
    int count = 0;
    const double *x = nullptr, *xs = nullptr;
    const int *ord = nullptr;
    int *start = nullptr, *box = nullptr;
    double *lo = nullptr, *hi = nullptr, *centre = nullptr, *half = nullptr;
    int size(int b) const { return start[b + 1] - start[b]; }
};

// How many sources a box needs to be expanded, how many targets to get a
// translated polynomial.
struct Thresholds {
    int direct = kDirect, taylor = kTaylorMin;
    int batch = 0;    // columns per batch of the normal equations; 0: by size
};

// The sources, sorted and boxed (make_boxes()).
struct Boxes {
    int n = 0, nexp = 0;
    const double *u = nullptr;
    double h = 0, scale = 0, inv = 0, kappa = 0;
    int *ord = nullptr;    // sorted position -> observation
    Groups g;              // the source boxes
    double *us = nullptr;  // the sorted u
    int *mom = nullptr;    // box -> its row of moments, -1 for a direct box
    int taylor = kTaylorMin;
    int batch = 0;
};

// Source vectors: q by sorted position, the ns values of position k at
// q[k stride .. k stride + ns - 1] (the vectors side by side, so that the
// sums over a box read consecutive memory), with kmax[s] the highest power
// of (u_i - c) wanted for vector s.  Output per target: for each s in turn,
// F_0 .. F_kmax[s].
struct Series {
    int ns = 0, width = 0, kmax_all = 0, L = 0, stride = 0;
    const double *q = nullptr;
    const int *kmax = nullptr;
    double *moments = nullptr;  // nexp x L x ns
};

// The accuracy of one transform: the number of terms by distance and box
// size (transform.cpp) and the cut-off (scaled units).  full_accuracy():
// every kernel value within a relative 1e-13; rough_accuracy(): 1e-8, for
// a first pass that only locates.
struct TermTable;
struct Accuracy {
    const TermTable *terms;
    double cut;
};
Accuracy full_accuracy();
Accuracy rough_accuracy();

// Where a transform writes the sums of its m targets (width values each):
// row j of out (m x width, by row) for the target given as point j, row k
// for the target at sorted position k, or column o of an m x width
// column-major out for the targets in sorted order.  The sorted layouts
// write consecutive memory; so do the shifts they read (by sorted position).
enum class Layout { ByPoint, Sorted, SortedColumns };

// The positions of x in order of their values (ties by position, NaNs
// last), and with xs the values in that order.
void sort_order(int n, const double *x, int *ord, double *xs, Heap &heap);
// Points cut into boxes (see Groups).
void make_groups(int n, const double *x, const int *ord, const double *xs, double width,
                 double inv, Groups &G, Heap &heap);
// The n sources u at bandwidth h, sorted and boxed.
void make_boxes(int n, const double *u, double h, const Thresholds &th, Boxes &B, Heap &heap);
// Target boxes of m points t, cut as the sources of B are.
void target_groups(int m, const double *t, const Boxes &B, Groups &T, Heap &heap);
// The columns of q (n x ns, by observation) as rows by sorted position.
double *sorted_rows(const Boxes &B, const double *q, int ns, Heap &heap);
// The vectors q (by sorted position, `stride` apart) with their powers.
void set_series(Series &S, int ns, const double *q, int stride, const int *kmax);
// The sums at the m targets T into out (layout as Layout says), powers
// about t + shift (shift NULL: 0), leaving each target's own source out
// with leave_out.  FALSE when stopped.
bool transform(const Boxes &B, const Groups &T, int m, Series &S, const Accuracy &acc,
               const double *shift, bool leave_out, int threads, double *out, Stop &intr,
               Layout layout = Layout::ByPoint);

} // namespace fast
} // namespace sparseindex

#endif // SPARSEINDEX_FAST_TRANSFORM_H
