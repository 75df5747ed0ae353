// The R-facing boundary for covariance entries, truncated M V M^T entries,
// asymptotic variances and v-hat columns.
//
// The matrices are viewed lazily, in the order a plain evaluation (fresh
// views at every kernel call) would first view them, so that the error a
// caller sees for a malformed argument does not depend on how the work is
// organised: Va first (it sets the side P), then Y and X when the first row
// of M is needed, then Vb when the first covariance entry is. Each view is
// checked against P when it is taken, and positions are checked as soon as
// P is known, so the kernels never read outside an object.
#include "interface/api_variance.h"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>
#include "interface/view_r.h"
#include "kernels/nonzeros.h"
#include "kernels/v_entries.h"
#include "variance/mvmt.h"
#include "variance/rows.h"
#include "variance/v_hats.h"

namespace mavrek {

namespace {

using variance::MForm;
using variance::MViews;
using variance::PairedV;
using variance::SingleV;
using variance::VViews;

// One group's matrix arguments and their names in messages.
struct GroupArgs {
    SEXP Va, Vb, Y;
    const char* va;
    const char* vb;
    const char* y;
};

// Hands the variance code its views (see variance/mvmt.h) and checks every
// argument the moment it is first needed.
class LazyViews {
public:
    LazyViews(const char* fn, bool paired, SEXP X, const GroupArgs* groups)
        : fn_(fn), paired_(paired), X_(X), groups_(groups) {}

    // Positions to check against P: an entry (i, j) ...
    void expect_entry(int i, int j) {
        ij_ = true;
        i_ = i;
        j_ = j;
    }
    // ... or the nonzero entries of the contrasts u and v.
    void expect_contrasts(const kern::SparseVec& u, const kern::SparseVec& v) {
        ij_ = false;
        max_u_ = u.idx.empty() ? -1 : u.idx.back();
        max_v_ = v.idx.empty() ? -1 : v.idx.back();
    }

    // P = 2 rows(Va) (paired covariance kernel) or rows(Va) (single).
    int side(int g) {
        const GroupArgs& a = groups_[g];
        va_[g] = view_of(a.Va);
        const std::int64_t d = va_[g].rows;
        const std::int64_t P = paired_ ? 2 * d : d;
        if (P > max_side)
            Rcpp::stop("%s: the side P = %s('%s') = %lld is too large: "
                       "positions 0..P^2-1 must fit in a 32-bit integer "
                       "(P <= %lld)",
                       fn_, paired_ ? "2 * rows" : "rows", a.va,
                       static_cast<long long>(P),
                       static_cast<long long>(max_side));
        if (P > 0) check_square(fn_, a.va, va_[g], static_cast<int>(d));
        if (g == 0) {
            P_ = P;
            if (P > 0) check_positions();
        } else if (P != P_) {
            Rcpp::stop("%s: the two groups disagree on the side P: "
                       "P = %lld from '%s' but P = %lld from '%s'",
                       fn_, static_cast<long long>(P_), groups_[0].va,
                       static_cast<long long>(P), a.va);
        }
        return static_cast<int>(P);
    }

    // Y of group g, then X (the same X for both groups), both P x P.
    MViews m_views(int g) {
        const MatView y = view_of(groups_[g].Y);
        if (!x_viewed_) {
            x_ = view_of(X_);
            x_viewed_ = true;
        }
        const int P = static_cast<int>(P_);
        check_square(fn_, groups_[g].y, y, P);
        check_square(fn_, "X", x_, P);
        return MViews{x_, y};
    }

    // Va of group g (viewed by side()), and Vb, p x p like Va.
    VViews v_views(int g) {
        if (!paired_) return VViews{va_[g], va_[g]};
        const MatView vb = view_of(groups_[g].Vb);
        check_square(fn_, groups_[g].vb, vb, va_[g].rows);
        return VViews{va_[g], vb};
    }

private:
    // Every position must lie in 0..P^2-1 (P > 0 here).
    void check_positions() const {
        const std::int64_t n = P_ * P_;
        if (ij_) {
            check_position(fn_, "i", i_, n);
            check_position(fn_, "j", j_, n);
            return;
        }
        const std::int64_t m[2] = {max_u_, max_v_};
        const char* name[2] = {"u", "v"};
        for (int k = 0; k < 2; ++k)
            if (m[k] >= n)
                Rcpp::stop("%s: '%s' has a nonzero entry at position %lld, "
                           "outside 0..%lld (P = %lld)",
                           fn_, name[k], static_cast<long long>(m[k]),
                           static_cast<long long>(n - 1),
                           static_cast<long long>(P_));
    }

    const char* fn_;
    bool paired_;
    SEXP X_;
    const GroupArgs* groups_;
    bool ij_ = true;
    int i_ = 0, j_ = 0;
    std::int64_t max_u_ = -1, max_v_ = -1;
    std::int64_t P_ = 0;
    MatView va_[2] = {};
    MatView x_ = {};
    bool x_viewed_ = false;
};

MForm symm_form(double shift) {
    return MForm{true, kern::OneSided::None, shift};
}
MForm one_sided_form(const std::string& type, bool left, double shift) {
    return MForm{false, kern::one_sided_term(type.data(), type.size(), left),
                 shift};
}

// Entry (i, j) of M~ V M~^T; paired with VF = PairedV.
template <class VF>
double mvmt(const char* fn, SEXP Va, SEXP Vb, SEXP X, SEXP Y, int i, int j,
            const MForm& mform, int trunc) {
    const GroupArgs g[1] = {{Va, Vb, Y, "Va", "Vb", "Y"}};
    LazyViews views(fn, std::is_same<VF, PairedV>::value, X, g);
    views.expect_entry(i, j);
    return variance::mvmt_entry<VF>(views, mform, trunc, i, j);
}

// Which M kernel a variance routine uses for both groups.
enum class Family { Symm, Left, Right };

// Variance of a contrast: the first group with shift +1 (type "S1"), the
// second with shift -1 (type "S2").
template <class VF>
double asym(const char* fn, const Eigen::VectorXd& u,
            const Eigen::VectorXd& v, SEXP Y2, SEXP Y1, SEXP X, SEXP Va1,
            SEXP Vb1, SEXP Va2, SEXP Vb2, double nA, double nB, bool allPairs,
            int trunc, Family family) {
    const kern::SparseVec su = kern::nonzeros_of(u.data(), u.size());
    const kern::SparseVec sv = kern::nonzeros_of(v.data(), v.size());
    const GroupArgs g[2] = {{Va1, Vb1, Y1, "Va1", "Vb1", "Y1"},
                            {Va2, Vb2, Y2, "Va2", "Vb2", "Y2"}};
    LazyViews views(fn, std::is_same<VF, PairedV>::value, X, g);
    views.expect_contrasts(su, sv);
    const bool left = family == Family::Left;
    const MForm s1 = family == Family::Symm
                         ? symm_form(1.0)
                         : one_sided_form("S1", left, 1.0);
    const MForm s2 = family == Family::Symm
                         ? symm_form(-1.0)
                         : one_sided_form("S2", left, -1.0);
    return variance::asym_var<VF>(views, s1, s2, trunc, su, sv, nA, nB,
                                  allPairs);
}

}  // namespace

// ---- covariance entries -------------------------------------------------

double V_ij(SEXP Va, SEXP Vb, int i, int j) {
    const char* fn = "V_ij";
    const MatView a = view_of(Va);
    const MatView b = view_of(Vb);
    // Positions run over 0..4p^2-1 here.
    if (a.rows > max_side / 2)
        Rcpp::stop("%s: the side p = %d taken from 'Va' is too large: "
                   "positions 0..4p^2-1 must fit in a 32-bit integer "
                   "(p <= %lld)", fn, a.rows,
                   static_cast<long long>(max_side / 2));
    check_side(fn, "Va", a.rows, "p is taken from the rows of 'Va'");
    const int p = a.rows;
    check_square(fn, "Va", a, p);
    check_square(fn, "Vb", b, p);
    const std::int64_t n = 4 * static_cast<std::int64_t>(p) * p;
    check_position(fn, "i", i, n);
    check_position(fn, "j", j, n);
    return kern::v_paired_ij(a, b, i, j);
}

double V_ij_f0pi(SEXP Va, int i, int j) {
    const char* fn = "V_ij_f0pi";
    const MatView a = view_of(Va);
    check_side(fn, "Va", a.rows, "p is taken from the rows of 'Va'");
    const int p = a.rows;
    check_square(fn, "Va", a, p);
    const std::int64_t n = static_cast<std::int64_t>(p) * p;
    check_position(fn, "i", i, n);
    check_position(fn, "j", j, n);
    return kern::v_single_ij(a, i, j);
}

// ---- truncated M V M^T entries --------------------------------------------

double symmMVMt_ij_fast(SEXP Va, SEXP Vb, SEXP X, SEXP Y, int i, int j,
                        double shift, int trunc) {
    return mvmt<PairedV>("symmMVMt_ij_fast", Va, Vb, X, Y, i, j,
                         symm_form(shift), trunc);
}

double symmMVMt_ij_fast_f0pi(SEXP Va, SEXP X, SEXP Y, int i, int j,
                             double shift, int trunc) {
    return mvmt<SingleV>("symmMVMt_ij_fast_f0pi", Va, R_NilValue, X, Y, i, j,
                         symm_form(shift), trunc);
}

double s1LeftMVMt_ij_fast(SEXP Va, SEXP Vb, SEXP X, SEXP Y, int i, int j,
                          double shift, std::string type, int trunc) {
    return mvmt<PairedV>("s1LeftMVMt_ij_fast", Va, Vb, X, Y, i, j,
                         one_sided_form(type, true, shift), trunc);
}

double s1LeftMVMt_ij_fast_f0pi(SEXP Va, SEXP X, SEXP Y, int i, int j,
                               double shift, std::string type, int trunc) {
    return mvmt<SingleV>("s1LeftMVMt_ij_fast_f0pi", Va, R_NilValue, X, Y, i,
                         j, one_sided_form(type, true, shift), trunc);
}

double s1RightMVMt_ij_fast(SEXP Va, SEXP Vb, SEXP X, SEXP Y, int i, int j,
                           double shift, std::string type, int trunc) {
    return mvmt<PairedV>("s1RightMVMt_ij_fast", Va, Vb, X, Y, i, j,
                         one_sided_form(type, false, shift), trunc);
}

double s1RightMVMt_ij_fast_f0pi(SEXP Va, SEXP X, SEXP Y, int i, int j,
                                double shift, std::string type, int trunc) {
    return mvmt<SingleV>("s1RightMVMt_ij_fast_f0pi", Va, R_NilValue, X, Y, i,
                         j, one_sided_form(type, false, shift), trunc);
}

// ---- asymptotic variances ---------------------------------------------------

double symmAsymVar_fast(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                        SEXP Y1, SEXP X, SEXP Va1, SEXP Vb1, SEXP Va2,
                        SEXP Vb2, double nA, double nB, bool allPairs,
                        int trunc) {
    return asym<PairedV>("symmAsymVar_fast", u, v, Y2, Y1, X, Va1, Vb1, Va2,
                         Vb2, nA, nB, allPairs, trunc, Family::Symm);
}

double symmAsymVar_fast_f0pi(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                             SEXP Y1, SEXP X, SEXP Va1, SEXP Va2, double nA,
                             double nB, bool allPairs, int trunc) {
    return asym<SingleV>("symmAsymVar_fast_f0pi", u, v, Y2, Y1, X, Va1,
                         R_NilValue, Va2, R_NilValue, nA, nB, allPairs, trunc,
                         Family::Symm);
}

double s1LeftAsymVar_fast(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                          SEXP Y1, SEXP X, SEXP Va1, SEXP Vb1, SEXP Va2,
                          SEXP Vb2, double nA, double nB, bool allPairs,
                          int trunc) {
    return asym<PairedV>("s1LeftAsymVar_fast", u, v, Y2, Y1, X, Va1, Vb1, Va2,
                         Vb2, nA, nB, allPairs, trunc, Family::Left);
}

double s1LeftAsymVar_fast_f0pi(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                               SEXP Y1, SEXP X, SEXP Va1, SEXP Va2, double nA,
                               double nB, bool allPairs, int trunc) {
    return asym<SingleV>("s1LeftAsymVar_fast_f0pi", u, v, Y2, Y1, X, Va1,
                         R_NilValue, Va2, R_NilValue, nA, nB, allPairs, trunc,
                         Family::Left);
}

double s1RightAsymVar_fast(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                           SEXP Y1, SEXP X, SEXP Va1, SEXP Vb1, SEXP Va2,
                           SEXP Vb2, double nA, double nB, bool allPairs,
                           int trunc) {
    return asym<PairedV>("s1RightAsymVar_fast", u, v, Y2, Y1, X, Va1, Vb1,
                         Va2, Vb2, nA, nB, allPairs, trunc, Family::Right);
}

double s1RightAsymVar_fast_f0pi(Eigen::VectorXd u, Eigen::VectorXd v,
                                SEXP Y2, SEXP Y1, SEXP X, SEXP Va1, SEXP Va2,
                                double nA, double nB, bool allPairs,
                                int trunc) {
    return asym<SingleV>("s1RightAsymVar_fast_f0pi", u, v, Y2, Y1, X, Va1,
                         R_NilValue, Va2, R_NilValue, nA, nB, allPairs, trunc,
                         Family::Right);
}

// ---- v-hat columns ----------------------------------------------------------

Eigen::MatrixXd make_v_hats(Eigen::MatrixXd ThetaA, Eigen::MatrixXd ThetaB,
                            std::string type, Eigen::VectorXd idx) {
    const char* fn = "make_v_hats";
    const MatView ta = view_of_copy(ThetaA), tb = view_of_copy(ThetaB);
    check_side_fits(fn, "ThetaA", ta.rows);
    const int p = ta.rows;
    check_square(fn, "ThetaA", ta, p);
    check_square(fn, "ThetaB", tb, p);
    if (idx.size() > INT32_MAX)
        Rcpp::stop("array dimensions cannot exceed INT_MAX");
    const int L = static_cast<int>(idx.size());
    const std::int64_t n = static_cast<std::int64_t>(p) * p;
    const variance::VHatForm form = variance::v_hat_form(type);
    // A string that names neither form reads nothing: the columns stay zero
    // whatever the positions are, so they are not checked.
    if (form == variance::VHatForm::None) return Eigen::MatrixXd::Zero(n, L);
    if (p == 0 && L > 0)
        Rcpp::stop("%s: 'ThetaA' has no rows, so 'idx' must be empty, got "
                   "length %d", fn, L);
    // d = idx - 1 truncated toward zero must be a column 0..p^2-1, that is
    // -1 < idx - 1 < p^2 (so 0.5 still selects the first column).
    std::vector<int> d(static_cast<std::size_t>(L));
    for (int i = 0; i < L; ++i) {
        const double v = idx[i] - 1.0;
        if (std::isnan(v))
            Rcpp::stop("%s: 'idx' holds NA/NaN at element %d; positions must "
                       "lie in 1..%lld", fn, i + 1, static_cast<long long>(n));
        if (!(v > -1.0 && v < static_cast<double>(n)))
            Rcpp::stop("%s: 'idx'[%d] = %g is not a position in 1..%lld", fn,
                       i + 1, idx[i], static_cast<long long>(n));
        d[static_cast<std::size_t>(i)] = static_cast<int>(v);
    }
    Eigen::MatrixXd V = Eigen::MatrixXd::Zero(n, L);
    variance::v_hats(ta, tb, p, form, d.data(), L, V.data());
    return V;
}

}  // namespace mavrek
