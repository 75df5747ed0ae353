// Nonzero entries of dense storage, as sparse vectors and compressed
// columns: the sparse copies that the Kronecker products, the tuning
// scores, the v-hat columns and the variances of contrasts read instead of
// the dense objects.
//
// An entry is kept exactly when it is not zero: +0 and -0 are dropped, a
// NaN is kept (NaN != 0 holds). This is the rule |v| > |0| * eps of a
// sparse view with reference 0, so a NaN reaches every sum it belongs to
// while exact zeros cost nothing.
#ifndef MAVREK_KERNELS_NONZEROS_H
#define MAVREK_KERNELS_NONZEROS_H

#include <cstddef>
#include <cstdint>
#include <vector>
#include "kernels/view.h"

namespace mavrek {
namespace kern {

// (position, value) pairs of the nonzero entries of x[0..n-1], position
// increasing. Positions are 64-bit, so that one type serves vectors of
// every length, long contrasts over a p^2 grid included.
struct SparseVec {
    std::vector<std::int64_t> idx;
    std::vector<double> val;
    int size() const { return static_cast<int>(idx.size()); }
};

inline SparseVec nonzeros_of(const double* x, std::ptrdiff_t n) {
    SparseVec s;
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        if (x[k] != 0.0) {  // true for NaN, false for -0
            s.idx.push_back(k);
            s.val.push_back(x[k]);
        }
    }
    return s;
}

// The nonzero entries of a column-major matrix in compressed columns:
// column c holds entries start[c] .. start[c+1]-1, rows increasing.
struct SparseCols {
    int rows = 0;
    int cols = 0;
    std::vector<int> start;  // cols + 1 offsets
    std::vector<int> row;
    std::vector<double> val;
    int nnz() const { return static_cast<int>(row.size()); }
};

inline SparseCols nonzero_cols(const MatView& m) {
    SparseCols s;
    s.rows = m.rows;
    s.cols = m.cols;
    s.start.resize(static_cast<std::size_t>(m.cols) + 1);
    s.start[0] = 0;
    for (int c = 0; c < m.cols; ++c) {
        const double* col = m.col(c);
        for (int r = 0; r < m.rows; ++r) {
            if (col[r] != 0.0) {
                s.row.push_back(r);
                s.val.push_back(col[r]);
            }
        }
        s.start[c + 1] = s.nnz();
    }
    return s;
}

}  // namespace kern
}  // namespace mavrek

#endif
