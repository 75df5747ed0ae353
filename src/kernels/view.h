// Plain read-only views of column-major storage, the currency of every
// numerical kernel in this package. Nothing here knows about R.
#ifndef MAVREK_KERNELS_VIEW_H
#define MAVREK_KERNELS_VIEW_H

#include <cstddef>

#include "kernels/exact_fp.h"

namespace mavrek {

// The largest side p of a square grid whose positions 0..p^2-1 fit in a
// 32-bit integer (46340^2 < 2^31 - 1 < 46341^2). Every routine that
// addresses entries by position refuses a larger side.
constexpr int max_side = 46340;

// A non-owning view of a column-major matrix of doubles: entry (r, c) is
// data[r + rows * c]. An object without a two-value dim attribute is viewed
// as one column of its length.
struct MatView {
    const double* data;
    int rows;
    int cols;

    double operator()(int r, int c) const {
        return data[static_cast<std::ptrdiff_t>(r) +
                    static_cast<std::ptrdiff_t>(rows) * c];
    }
    // Pointer to the start of column c (contiguous, `rows` entries).
    const double* col(int c) const {
        return data + static_cast<std::ptrdiff_t>(rows) * c;
    }
};

}  // namespace mavrek

#endif
