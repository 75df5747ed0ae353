// The dense product of two plain views, for the products of the exact
// inverse's low-rank de-biasing whose speed depends on the BLAS.
#ifndef MAVREK_KERNELS_DENSE_PRODUCT_H
#define MAVREK_KERNELS_DENSE_PRODUCT_H

#include "kernels/poll.h"
#include "kernels/view.h"

namespace mavrek {
namespace kern {

// C = A B, A a.rows x a.cols, B a.cols x b.cols, into c (a.rows x b.cols,
// column-major, written whole). On Eigen's blocked product where
// products_on_eigen() says so (the reference BLAS, whose dgemm is several
// times slower), on the host's dgemm otherwise. The columns of B are taken
// a block at a time, each block a few hundred million multiply-adds (and
// at least 32 columns, so that the blocked product keeps its speed), and
// the poll is asked between blocks, so that an interrupt stops the
// product after the block under way. Each column of C is the same sum in
// either blocking, so the blocks change no bit.
void dense_product(const MatView& a, const MatView& b, double* c, Poll& poll);

}  // namespace kern
}  // namespace mavrek

#endif
