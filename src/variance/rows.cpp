// Support sets and truncated rows of M.
#include "variance/rows.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace mavrek {
namespace variance {

int support_set(int P, int a, int* out) {
    const int r = a % P, col = a / P;
    int n = 0;
    for (int t = 0; t < col; ++t) out[n++] = r + t * P;
    for (int t = 0; t < P; ++t) out[n++] = col * P + t;
    for (int t = col + 1; t < P; ++t) out[n++] = r + t * P;
    return n;
}

double truncation_reference(const double* m, int n, int trunc,
                            double* scratch) {
    if (trunc <= 0) return 0.0;
    int cnt = 0;
    for (int s = 0; s < n; ++s) {
        const double a = std::fabs(m[s]);
        if (!std::isnan(a)) scratch[cnt++] = a;
    }
    // trunc + 1 places are needed; trunc is compared before adding 1 so
    // that a huge trunc cannot overflow.
    if (trunc >= cnt) return 0.0;
    std::nth_element(scratch, scratch + trunc, scratch + cnt,
                     std::greater<double>());
    return scratch[trunc];
}

int truncated_row(const MKernel& m, int trunc, int a, RowWork& work,
                  int* kept_pos, double* kept_val) {
    int* supp = work.support.data();
    double* vals = work.values.data();
    const int n = support_set(m.P, a, supp);
    for (int s = 0; s < n; ++s) vals[s] = m(a, supp[s]);
    const double r = truncation_reference(vals, n, trunc, work.scratch.data());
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

}  // namespace variance
}  // namespace mavrek
