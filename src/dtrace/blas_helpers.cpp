// Dense BLAS helpers on raw column-major arrays: the host's dgemv/dgemm with
// alpha = 1 and beta = 0, always non-transposed, and a copying transpose.
#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#include <R_ext/Visibility.h>
#include <cstddef>
#include "dtrace/blas_helpers.h"

// Older headers know nothing of the hidden length of Fortran character
// arguments; with them the length is simply not passed.
#ifndef FCONE
#define FCONE
#endif

extern "C" {

// destination[r + c n] = source[c + r n], filled column by column.
attribute_visible void matrixTransport(const double* source,
                                       double* destination, int n) {
    if (n <= 0) return;
    const std::ptrdiff_t ld = n;
    for (std::ptrdiff_t c = 0; c < ld; ++c)
        for (std::ptrdiff_t r = 0; r < ld; ++r)
            destination[r + c * ld] = source[c + r * ld];
}

// y = 1.0 * A x + 0.0 * y, one dgemv call; beta = 0 means y is never read.
attribute_visible void matvecmult(const double* A, const double* x,
                                  const int* m, const int* n, double* y) {
    const double one = 1.0, zero = 0.0;
    const int inc = 1;
    F77_CALL(dgemv)("n", m, n, &one, A, m, x, &inc, &zero, y, &inc FCONE);
}

// C = 1.0 * A B + 0.0 * C, one dgemm call; beta = 0 means C is never read.
attribute_visible void matmatmult(const double* A, const double* B,
                                  const int* m, const int* k, const int* n,
                                  double* C) {
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemm)("n", "n", m, n, k, &one, A, m, B, k, &zero, C, m
                    FCONE FCONE);
}

}  // extern "C"
