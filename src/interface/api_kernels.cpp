// The R-facing boundary of the entry kernels: take the views (in the order
// the results depend on for error reporting), check the shapes and
// positions once, then hand plain views to the kernels.
#include "interface/api_kernels.h"
#include "interface/view_r.h"
#include "kernels/m_entries.h"

namespace mavrek {

namespace {

// Views of X and Y for an M entry: Y first (it defines p), then X; both
// p x p, and i, j positions of the p^2 grid.
struct MArgs {
    MatView X, Y;
    int p;
};

MArgs m_args(const char* fn, SEXP X, SEXP Y, int i, int j) {
    MatView y = view_of(Y);
    MatView x = view_of(X);
    check_side(fn, "Y", y.rows, "p is taken from the rows of 'Y'");
    const int p = y.rows;
    check_square(fn, "Y", y, p);
    check_square(fn, "X", x, p);
    const std::int64_t n = static_cast<std::int64_t>(p) * p;
    check_position(fn, "i", i, n);
    check_position(fn, "j", j, n);
    return MArgs{x, y, p};
}

double one_sided(const char* fn, SEXP X, SEXP Y, int i, int j, double shift,
                 const std::string& type, bool left) {
    const MArgs a = m_args(fn, X, Y, i, j);
    const kern::OneSided which =
        kern::one_sided_term(type.data(), type.size(), left);
    return kern::one_sided_m(a.X, a.Y, a.p, i, j, shift, which);
}

}  // namespace

double symmM_ij(SEXP X, SEXP Y, int i, int j, double shift) {
    const MArgs a = m_args("symmM_ij", X, Y, i, j);
    return kern::symm_m(a.X, a.Y, a.p, i, j, shift);
}

double s1LeftM_ij(SEXP X, SEXP Y, int i, int j, double shift,
                  std::string type) {
    return one_sided("s1LeftM_ij", X, Y, i, j, shift, type, true);
}

double s1RightM_ij(SEXP X, SEXP Y, int i, int j, double shift,
                   std::string type) {
    return one_sided("s1RightM_ij", X, Y, i, j, shift, type, false);
}

}  // namespace mavrek
