// Read-only constants exported by name.  Their addresses are the scalar
// arguments of BLAS and LAPACK calls (unit increments, factors 0, 1 and -1).
#include "frame.h"

extern "C" {

extern const int ZERO = 0;
extern const int ONE = 1;
extern const double dZERO = 0.0;
extern const double dONE = 1.0;
extern const double dnONE = -1.0;

} // extern "C"
