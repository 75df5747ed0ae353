// Which BLAS the host's products go to, for the dense products whose speed
// depends on it.
#ifndef MAVREK_KERNELS_HOST_BLAS_H
#define MAVREK_KERNELS_HOST_BLAS_H

namespace mavrek {
namespace kern {

// Whether the package's large dense products (the full checks of the
// coordinate-descent path, the multiplier bootstrap of de-biasing) go to
// Eigen's matrix-product kernels rather than the host's dgemm: true when
// the host's BLAS is the reference implementation (R's own libRblas, or
// the reference libblas that Debian and Ubuntu install by default), whose
// dgemm is several times slower than Eigen's blocked product; false for
// any other BLAS (OpenBLAS, MKL, Accelerate, ...), which is faster still.
// The environment variable MAVREK_HOST_BLAS=1 keeps the host's BLAS and
// MAVREK_HOST_BLAS=0 takes Eigen's product whatever the BLAS (to compare
// them); it is read at every call, the library once per session.
bool products_on_eigen();

}  // namespace kern
}  // namespace mavrek

#endif
