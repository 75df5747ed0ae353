// The checks of a covariance matrix given by the user: its symmetry and,
// on its symmetric part, positive semi-definiteness by a pivoted Cholesky
// factorisation, in one working copy.
#ifndef MAVREK_KERNELS_COV_CHECK_H
#define MAVREK_KERNELS_COV_CHECK_H

#include "kernels/poll.h"
#include "kernels/view.h"

namespace mavrek {
namespace kern {

// Over the entries of a square S: the largest |s_ij - s_ji|, the largest
// |s_ij| and whether s_ij == s_ji for every pair (then S equals its
// symmetric part (S + S')/2 bit for bit and needs no copy).
struct SymmetryFigures {
    double asym;
    double top;
    bool exact;
};
SymmetryFigures symmetry_figures(const MatView& S);

// The pivoted Cholesky factorisation P'AP = U'U of A = (S + S')/2 (the
// symmetric part, entry by entry (s_ij + s_ji) / 2), stopped at the first
// pivot <= tol (LAPACK's dpstrf, as R's chol(pivot = TRUE)): its rank r
// and, when r < p, the largest |c_ij| and the smallest c_ii of the Schur
// complement C = A[rest, rest] - U12'U12 (rest the variables not pivoted,
// U12 the first r rows of U over them); worst = low = 0 when r = p.
struct PsdFigures {
    int rank;
    double worst;
    double low;
};
PsdFigures psd_figures(const MatView& S, double tol, Poll& poll);

}  // namespace kern
}  // namespace mavrek

#endif
