// v-hat columns from one sparse column of each factor.
//
// Column d of X (x) Y is column d/p of X Kronecker column d%p of Y: row
// p*r1 + r2 holds X(r1, d/p) * Y(r2, d%p). Only the nonzero entries of the
// two columns are visited; every other row keeps its zero.
#include "variance/v_hats.h"

#include "kernels/nonzeros.h"

namespace mavrek {
namespace variance {

namespace {

using kern::SparseCols;

// V(p*r1 + r2) op= X(r1, c1) * Y(r2, c2) over the nonzero entries of
// column c1 of X (r1 increasing) and, within, of column c2 of Y.
// "AB" assigns the product; "ABBA/2" adds half of it, (x * y) * 0.5.
template <bool Half>
void outer_pass(const SparseCols& X, int c1, const SparseCols& Y, int c2,
                int p, double* v) {
    for (int e = X.start[c1]; e < X.start[c1 + 1]; ++e) {
        const int r1 = X.row[e];
        const double x = X.val[e];
        double* vr = v + static_cast<std::ptrdiff_t>(p) * r1;
        for (int f = Y.start[c2]; f < Y.start[c2 + 1]; ++f) {
            if (Half)
                vr[Y.row[f]] += (x * Y.val[f]) * 0.5;
            else
                vr[Y.row[f]] = x * Y.val[f];
        }
    }
}

}  // namespace

void v_hats(const MatView& ThetaA, const MatView& ThetaB, int p,
            VHatForm form, const int* d, int L, double* V) {
    if (form == VHatForm::None) return;
    const SparseCols SA = kern::nonzero_cols(ThetaA);
    const SparseCols SB = kern::nonzero_cols(ThetaB);
    const std::ptrdiff_t ld = static_cast<std::ptrdiff_t>(p) * p;
    for (int i = 0; i < L; ++i) {
        const int c1 = d[i] / p, c2 = d[i] % p;
        double* v = V + ld * i;
        if (form == VHatForm::AB) {
            outer_pass<false>(SA, c1, SB, c2, p, v);
        } else {
            outer_pass<true>(SA, c1, SB, c2, p, v);  // ThetaA (x) ThetaB
            outer_pass<true>(SB, c1, SA, c2, p, v);  // ThetaB (x) ThetaA
        }
    }
}

}  // namespace variance
}  // namespace mavrek
