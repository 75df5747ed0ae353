// v-hat columns: columns of ThetaA (x) ThetaB or of its symmetrised form
// (ThetaA (x) ThetaB + ThetaB (x) ThetaA)/2, for a list of positions.
#ifndef MAVREK_VARIANCE_V_HATS_H
#define MAVREK_VARIANCE_V_HATS_H

#include <cstddef>
#include <string>
#include "kernels/view.h"

namespace mavrek {
namespace variance {

enum class VHatForm { None, AB, ABBA2 };

// "AB" and "ABBA/2", compared byte for byte, length included; any other
// string selects neither form (its columns stay zero).
inline VHatForm v_hat_form(const std::string& type) {
    if (type == "AB") return VHatForm::AB;
    if (type == "ABBA/2") return VHatForm::ABBA2;
    return VHatForm::None;
}

// Writes column d[i] of the selected p^2 x p^2 matrix into column i of V
// (p^2 rows, column stride p^2, zero on entry), for i = 0..L-1. ThetaA and
// ThetaB are p x p and every d[i] lies in 0..p^2-1.
void v_hats(const MatView& ThetaA, const MatView& ThetaB, int p,
            VHatForm form, const int* d, int L, double* V);

}  // namespace variance
}  // namespace mavrek

#endif
