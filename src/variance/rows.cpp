// Support sets, truncated rows of M and sparse copies of contrast vectors.
#include "variance/rows.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace mavrek {
namespace var {

int support_set(int P, int a, int* out) {
    const int r = a % P, c = a / P;
    int n = 0;
    for (int t = 0; t < c; ++t) out[n++] = r + t * P;
    for (int t = 0; t < P; ++t) out[n++] = c * P + t;
    for (int t = c + 1; t < P; ++t) out[n++] = r + t * P;
    return n;
}

double truncation_reference(const double* m, int n, int c, double* scratch) {
    if (c <= 0) return 0.0;
    int cnt = 0;
    for (int s = 0; s < n; ++s) {
        const double a = std::fabs(m[s]);
        if (!std::isnan(a)) scratch[cnt++] = a;
    }
    // c + 1 places are needed; c is compared before adding 1 so that a
    // huge c cannot overflow.
    if (c >= cnt) return 0.0;
    std::nth_element(scratch, scratch + c, scratch + cnt,
                     std::greater<double>());
    return scratch[c];
}

int truncated_row(const MKernel& m, int c, int a, RowWork& work,
                  int* kept_pos, double* kept_val) {
    int* supp = work.support.data();
    double* vals = work.values.data();
    const int n = support_set(m.P, a, supp);
    for (int s = 0; s < n; ++s) vals[s] = m(a, supp[s]);
    const double r = truncation_reference(vals, n, c, work.scratch.data());
    // An entry is dropped when |x| <= |r| * 0.9999; a NaN fails that test
    // and so always survives. With r = 0 exactly the nonzero entries stay.
    const double bound = r * 0.9999;
    int kept = 0;
    for (int s = 0; s < n; ++s) {
        if (!(std::fabs(vals[s]) <= bound)) {
            kept_pos[kept] = supp[s];
            kept_val[kept] = vals[s];
            ++kept;
        }
    }
    return kept;
}

SparseVec sparse_of(const double* x, std::ptrdiff_t n) {
    SparseVec s;
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        if (x[k] != 0.0) {  // true for NaN, false for -0
            s.idx.push_back(k);
            s.val.push_back(x[k]);
        }
    }
    return s;
}

}  // namespace var
}  // namespace mavrek
