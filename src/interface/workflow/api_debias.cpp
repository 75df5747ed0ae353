// The R-facing boundary of batched de-biasing: views of the arguments and
// every check that keeps the numerical code inside its objects.
#include "interface/workflow/api_debias.h"

#include <cmath>
#include <cstdint>
#include <vector>
#include <algorithm>
#include "interface/host_poll.h"
#include "interface/sparse_r.h"
#include "interface/view_r.h"
#include "workflow/inference/batch.h"

namespace mavrek {

namespace {

// A vector of 1-based indices in 1..p, as 0-based ints.
std::vector<int> index_vector(const char* fn, const char* arg, SEXP x, int p) {
    // The type is tested before INTEGER() reads the object, so indices given as doubles such as
    // c(1, 2) are refused, not converted.
    if (TYPEOF(x) != INTSXP)
        Rcpp::stop("%s: '%s' must be an integer vector of indices in 1..%d",
                   fn, arg, p);
    const R_xlen_t n = Rf_xlength(x);
    // The length is later held in an int (m in debias_entries), so the cap here keeps that cast
    // exact.
    if (n > INT32_MAX)
        Rcpp::stop("%s: '%s' has more than 2^31 - 1 elements", fn, arg);
    const int* v = INTEGER(x);
    std::vector<int> out(static_cast<std::size_t>(n));
    for (R_xlen_t k = 0; k < n; ++k) {
        // NA_INTEGER is the smallest int and would fail the range test below anyway; testing it
        // first lets the error say NA and not a large negative number.
        if (v[k] == NA_INTEGER)
            Rcpp::stop("%s: '%s' holds NA at element %lld", fn, arg,
                       static_cast<long long>(k + 1));
        if (v[k] < 1 || v[k] > p)
            Rcpp::stop("%s: '%s'[%lld] = %d is not an index in 1..%d", fn, arg,
                       static_cast<long long>(k + 1), v[k], p);
        // With p = 5, the accepted values 1..5 become 0..4, the positions the kernels use.
        out[static_cast<std::size_t>(k)] = v[k] - 1;
    }
    return out;
}

// A sample size: finite and positive.
void check_size(const char* fn, const char* arg, double n) {
    // Written as a negated conjunction so that NA and NaN, for which no comparison holds, are
    // refused along with zero, negative and infinite sizes.
    if (!(std::isfinite(n) && n > 0))
        Rcpp::stop("%s: '%s' must be a positive finite sample size, got %s",
                   fn, arg, number_text(n).c_str());
}

// A centred data matrix of group g: n x p with n equal to its sample size
// and at least 2.
MatView data_view(const char* fn, const char* arg, SEXP x, int p, double n) {
    const MatView v = view_of(x);
    // view_of() shows a plain vector as one column, which would match p = 1; Rf_isMatrix() refuses
    // it.
    if (!Rf_isMatrix(x) || v.cols != p)
        Rcpp::stop("%s: '%s' must be a data matrix with %d columns, got %d x %d",
                   fn, arg, p, v.rows, v.cols);
    // The rows are compared as a double, so n = 50.5 does not match 50 rows. At least two rows
    // keep the divisor n - 1 of a covariance above zero.
    if (v.rows < 2 || static_cast<double>(v.rows) != n)
        Rcpp::stop("%s: '%s' must have as many rows as its sample size "
                   "(%g, at least 2), got %d",
                   fn, arg, n, v.rows);
    return v;
}

// Whether a compressed matrix is symmetric, and the first non-finite
// value it stores (-1: none).
bool sparse_symmetric(const kern::SparseCols& A) {
    // Each stored entry (r, c) is looked up as row c of column r by binary search, which relies on
    // the rows increasing within a column. Values must agree exactly: 0.5 at row 2, column 0 needs
    // 0.5 at row 0, column 2. As exact zeros are not stored, a nonzero entry facing a zero has no
    // partner and fails the test.
    for (int c = 0; c < A.cols; ++c)
        for (int e = A.start[c]; e < A.start[c + 1]; ++e) {
            const int r = A.row[e];
            const int* b = A.row.data() + A.start[r];
            const int* en = A.row.data() + A.start[r + 1];
            const int* at = std::lower_bound(b, en, c);
            if (at == en || *at != c || A.val[at - A.row.data()] != A.val[e]) return false;
        }
    return true;
}

// Only stored entries are visited; that is enough, because the entries left out are exact zeros.
void check_finite_sparse(const char* fn, const char* arg, const kern::SparseCols& A) {
    for (int c = 0; c < A.cols; ++c)
        for (int e = A.start[c]; e < A.start[c + 1]; ++e)
            if (!std::isfinite(A.val[e]))
                Rcpp::stop("%s: '%s' must be finite without 'S1', 'S2' and 'Grad', got "
                           "%s at [%d, %d]", fn, arg, nonfinite_name(A.val[e]),
                           A.row[e] + 1, c + 1);
}

void check_finite_data(const char* fn, const char* arg, const MatView& X) {
    // The product is formed in std::size_t, since rows times columns can exceed an int: 50000 x
    // 50000 is 2.5e9.
    const std::size_t n = static_cast<std::size_t>(X.rows) * X.cols;
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(X.data[k]))
            Rcpp::stop("%s: '%s' must be finite without 'S1', 'S2' and 'Grad', got %s "
                       "at element %lld", fn, arg, nonfinite_name(X.data[k]),
                       static_cast<long long>(k + 1));
}

// The side p of the first precision estimate, dense or a dgCMatrix.
int side_of(const char* fn, SEXP Theta1) {
    // The side is needed before sparse_of() can run, so it is read here from the Dim slot alone;
    // the other slots are checked there.
    if (is_dgc(Theta1)) {
        SEXP dim = R_do_slot(Theta1, Rf_install("Dim"));
        if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 ||
            INTEGER(dim)[0] != INTEGER(dim)[1])
            Rcpp::stop("%s: 'Theta1' must be a square matrix", fn);
        check_side(fn, "Theta1", INTEGER(dim)[0], "p is taken from the rows of 'Theta1'");
        return INTEGER(dim)[0];
    }
    const MatView v = view_of(Theta1);
    check_side(fn, "Theta1", v.rows, "p is taken from the rows of 'Theta1'");
    check_square(fn, "Theta1", v, v.rows);
    return v.rows;
}

}  // namespace

Rcpp::List debias_entries(SEXP Theta1, SEXP Theta2, SEXP S1, SEXP S2,
                          SEXP Delta, SEXP Grad, SEXP rows, SEXP cols,
                          double n1, double n2, SEXP trunc, SEXP X1, SEXP X2,
                          bool scores) {
    const char* fn = "debias_entries";
    // S1, S2, Grad, DeltaDense, X1 and X2 are filled only on some paths, so the braces give every
    // field a defined start.
    inference::BatchInput in{};
    const int p = side_of(fn, Theta1);
    in.p = p;
    const kern::SparseCols T1 = sparse_of(fn, "Theta1", Theta1, p);
    const kern::SparseCols T2 = sparse_of(fn, "Theta2", Theta2, p);
    const kern::SparseCols D = sparse_of(fn, "Delta", Delta, p);
    // The input holds pointers to these three locals, which must therefore live until
    // debias_batch() returns.
    in.Theta1 = &T1;
    in.Theta2 = &T2;
    in.Delta = &D;
    // sparse_of() has already checked that a dense Delta is p x p, so the view needs no second
    // check.
    if (!is_dgc(Delta)) in.DeltaDense = view_of(Delta);
    // the covariance matrices and the gradient: all three, or none (then
    // from the data)
    const bool hasS1 = !Rf_isNull(S1), hasS2 = !Rf_isNull(S2), hasG = !Rf_isNull(Grad);
    if (hasS1 != hasS2 || hasS1 != hasG)
        Rcpp::stop("%s: 'S1', 'S2' and 'Grad' must all be p x p matrices or all NULL", fn);
    const bool from_data = !hasS1;
    if (!from_data) {
        in.S1 = view_of(S1);
        check_square(fn, "S1", in.S1, p);
        in.S2 = view_of(S2);
        check_square(fn, "S2", in.S2, p);
        in.Grad = view_of(Grad);
        check_square(fn, "Grad", in.Grad, p);
    }
    const std::vector<int> r = index_vector(fn, "rows", rows, p);
    const std::vector<int> c = index_vector(fn, "cols", cols, p);
    // Entry e is the pair (rows[e], cols[e]); repeated pairs and empty vectors pass.
    if (r.size() != c.size())
        Rcpp::stop("%s: 'rows' and 'cols' must have the same length, got %d "
                   "and %d", fn, static_cast<int>(r.size()),
                   static_cast<int>(c.size()));
    check_size(fn, "n1", n1);
    check_size(fn, "n2", n2);
    in.n1 = n1;
    in.n2 = n2;
    // (taken as given, not through a conversion to int, which would make
    // 2.5 into 2 and show NA as a number)
    const bool num = (TYPEOF(trunc) == REALSXP || TYPEOF(trunc) == INTSXP) &&
                     Rf_xlength(trunc) == 1;
    const double tv = num ? Rf_asReal(trunc) : NA_REAL;
    // An object that is not a single number arrives here as NA and fails the comparisons, as does
    // a true NA; 2.5 fails against its floor 2. The upper bound keeps the cast to int below
    // defined.
    if (!(tv >= 0.0 && tv <= INT32_MAX && tv == std::floor(tv)))
        Rcpp::stop("%s: 'trunc' must be a whole number >= 0, got %s", fn,
                   value_text(trunc).c_str());
    in.trunc = static_cast<int>(tv);
    const bool has1 = !Rf_isNull(X1), has2 = !Rf_isNull(X2);
    if (has1 != has2)
        Rcpp::stop("%s: 'X1' and 'X2' must both be data matrices or both "
                   "NULL", fn);
    // n1 and n2 were checked above, so data_view() compares the row counts with valid sizes.
    if (has1) {
        in.X1 = data_view(fn, "X1", X1, p, n1);
        in.X2 = data_view(fn, "X2", X2, p, n2);
    } else if (scores) {
        Rcpp::stop("%s: 'scores' needs the data matrices 'X1' and 'X2'", fn);
    }
    if (from_data) {
        // From the data alone: S_g = X_g'X_g / (n_g - 1), the rank-two form
        // (untruncated rows of M, a symmetric Delta, finite values).
        if (!has1)
            Rcpp::stop("%s: without 'S1', 'S2' and 'Grad' the data matrices 'X1' "
                       "and 'X2' are needed", fn);
        if (in.trunc != 0)
            Rcpp::stop("%s: 'trunc' = %d needs the covariance matrices 'S1', 'S2' "
                       "and 'Grad'", fn, in.trunc);
        check_finite_sparse(fn, "Theta1", T1);
        check_finite_sparse(fn, "Theta2", T2);
        check_finite_sparse(fn, "Delta", D);
        // Symmetry is tested after finiteness: a NaN differs from itself, so a NaN on the diagonal
        // would otherwise be reported as asymmetry.
        if (!sparse_symmetric(D))
            Rcpp::stop("%s: 'Delta' must be symmetric without 'S1', 'S2' and 'Grad'", fn);
        check_finite_data(fn, "X1", in.X1);
        check_finite_data(fn, "X2", in.X2);
    }

    const int m = static_cast<int>(r.size());
    Rcpp::NumericVector deb(m), vg(m);
    Rcpp::RObject ve = R_NilValue, sc = R_NilValue;
    double work = 0.0;
    // The output holds raw pointers into the R vectors; var_emp and scores stay null unless set
    // below.
    inference::BatchOutput out{deb.begin(), vg.begin(), nullptr, nullptr, &work};
    if (has1) {
        Rcpp::NumericVector v(m);
        out.var_emp = v.begin();
        // ve, and sc for the scores, keep the new objects protected from R's garbage collector
        // after this block ends, while the output still points into them.
        ve = v;
        if (scores) {
            const std::int64_t N = static_cast<std::int64_t>(in.X1.rows) + in.X2.rows;
            Rcpp::NumericMatrix s(static_cast<int>(N), m);
            out.scores = s.begin();
            sc = s;
        }
    }
    HostPoll poll;
    try {
        inference::debias_batch(in, r.data(), c.data(), m, out, poll);
    } catch (const kern::Interrupted&) {
        // Thrown as a C++ exception, so the compressed matrices and index vectors are destroyed
        // before R sees the interrupt.
        throw Rcpp::internal::InterruptedException();
    }
    // Without data matrices var_emp is NULL, and scores is NULL unless it was asked for, so the
    // list has the same names in every case.
    return Rcpp::List::create(Rcpp::Named("debiased") = deb,
                              Rcpp::Named("var_gauss") = vg,
                              Rcpp::Named("var_emp") = ve,
                              Rcpp::Named("scores") = sc,
                              Rcpp::Named("work") = work);
}

}  // namespace mavrek
