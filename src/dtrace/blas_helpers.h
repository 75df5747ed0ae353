// Dense BLAS helpers: a square transpose into a second buffer, and the
// non-transposed BLAS products y = A x and C = A B with unit scale and no
// accumulation. Plain C entry points, exported for native code.
#ifndef MAVREK_DTRACE_BLAS_HELPERS_H
#define MAVREK_DTRACE_BLAS_HELPERS_H

#ifdef __cplusplus
extern "C" {
#endif

// destination = source^T for n x n column-major matrices:
//   destination[r + c n] = source[c + r n].
// Not an in-place transpose: the two arrays must be distinct. n <= 0 writes
// nothing.
void matrixTransport(const double* source, double* destination, int n);

// y = A x with A m x n (leading dimension m), x of n and y of m doubles;
// y is overwritten, never read. Dimensions are passed by address, BLAS-style.
void matvecmult(const double* A, const double* x, const int* m, const int* n,
                double* y);

// C = A B with A m x k, B k x n and C m x n (leading dimensions m, k, m);
// C is overwritten, never read. Note the order m, k, n of the dimensions.
void matmatmult(const double* A, const double* B, const int* m, const int* k,
                const int* n, double* C);

#ifdef __cplusplus
}
#endif

#endif
