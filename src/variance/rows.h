// Rows of the Kronecker-sum matrix M on their support sets, truncated to
// their largest entries: the part of the M V M^T computations that does not
// depend on the covariance kernel.
#ifndef MAVREK_VARIANCE_ROWS_H
#define MAVREK_VARIANCE_ROWS_H

#include <cstddef>
#include <cstdint>
#include <vector>
#include "kernels/m_entries.h"
#include "kernels/view.h"

namespace mavrek {
namespace variance {

// Which M: the symmetric form 1/2((XY)^T (x) I + I (x) YX) + shift I, or a
// one-sided form (a single term, chosen by the type string) + shift I.
struct MForm {
    bool symm;
    kern::OneSided which;  // one-sided forms only
    double shift;
};

// M(a, b) read from the P x P factors X and Y, through the entry kernels.
struct MKernel {
    MatView X, Y;
    int P;
    MForm mform;

    double operator()(int a, int b) const {
        return mform.symm ? kern::symm_m(X, Y, P, a, b, mform.shift)
                         : kern::one_sided_m(X, Y, P, a, b, mform.shift,
                                             mform.which);
    }
};

// The support set S(a) of position a of the P x P grid -- the positions in
// row a % P or in column a / P -- in increasing order:
//   a%P + t*P for t < a/P, then the whole column P*(a/P) + t, t < P, then
//   a%P + t*P for t > a/P.
// Writes its 2P - 1 members to out and returns their number.
int support_set(int P, int a, int* out);

// Reference of the truncation: the (trunc+1)-th largest absolute value
// among the n entries of m (ties counted one by one), or 0 when trunc <= 0
// or the row has trunc or fewer entries. NaN entries take no place in the
// ordering (they survive the truncation whatever the reference). scratch
// holds n doubles.
double truncation_reference(const double* m, int n, int trunc,
                            double* scratch);

// Row a of M evaluated on S(a), truncated: writes the places s in S(a)
// (the positions themselves) and values of the entries with
// |M(a, s)| > 0.9999 * reference -- and every NaN entry -- in increasing
// position, and returns their number. Work buffers of 2P - 1 entries each
// are passed in so that a caller building many rows allocates them once.
struct RowWork {
    std::vector<int> support;
    std::vector<double> values, scratch;
    explicit RowWork(int P)
        : support(P > 0 ? 2 * static_cast<std::size_t>(P) - 1 : 0),
          values(support.size()),
          scratch(support.size()) {}
};
int truncated_row(const MKernel& m, int trunc, int a, RowWork& work,
                  int* kept_pos, double* kept_val);

}  // namespace variance
}  // namespace mavrek

#endif
