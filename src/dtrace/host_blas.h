// Which BLAS the host's products go to, for the dense products whose speed
// depends on it.
#ifndef MAVREK_DTRACE_HOST_BLAS_H
#define MAVREK_DTRACE_HOST_BLAS_H

namespace mavrek {
namespace cdp {

// Whether the dense products of the coordinate-descent path's full checks
// go to Eigen's matrix-product kernels rather than the host's dgemm: true
// when the host's BLAS is the reference implementation (R's own libRblas,
// or the reference libblas that Debian and Ubuntu install by default),
// whose dgemm is several times slower than Eigen's blocked product; false
// for any other BLAS (OpenBLAS, MKL, Accelerate, ...), which is faster
// still. The environment variable MAVREK_HOST_BLAS=1 keeps the host's
// BLAS and MAVREK_HOST_BLAS=0 takes Eigen's product whatever the BLAS (to
// compare them); it is read at every path, the library once per session.
bool gradient_products_on_eigen();

}  // namespace cdp
}  // namespace mavrek

#endif
