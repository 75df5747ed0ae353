// The R-facing boundary of the path solvers: argument checks that name the
// routine and the argument, the interrupt poll, and the conversion of the
// path into R vectors.
#include "interface/workflow/api_path.h"

#include <cfloat>
#include <cmath>
#include <string>

#include "interface/view_r.h"
#include "interface/workflow/host_progress.h"
#include "interface/host_poll.h"
#include "kernels/view.h"
#include "workflow/solvers/admm_path.h"
#include "workflow/solvers/cd_path.h"
#include "workflow/solvers/solver_scale.h"

namespace mavrek {

namespace {

// A square double matrix with at least one row whose p^2 entries a 32-bit
// position addresses; returns its side.
int check_square_double(const char* fn, const char* arg, SEXP x) {
    // Comes first because the dimensions read below mean something only for a matrix, and callers
    // take REAL() of x afterwards.
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x))
        Rcpp::stop("%s: '%s' must be a double matrix", fn, arg);
    const int p = Rf_nrows(x);
    if (p < 1 || Rf_ncols(x) != p)
        Rcpp::stop("%s: '%s' must be a square matrix with at least one row, "
                   "got %d x %d", fn, arg, p, Rf_ncols(x));
    // For a signed 32-bit integer the limit falls between 46340, whose square is 2147395600, and
    // 46341, whose square is 2147488281 and exceeds 2^31 - 1.
    if (p > max_side)
        Rcpp::stop("%s: '%s' has p = %d rows: p^2 must fit in a 32-bit "
                   "integer (p <= %d)", fn, arg, p, max_side);
    return p;
}

// A square double matrix of finite entries, symmetric, with a nonnegative
// diagonal; returns its side.
int check_cov(const char* fn, const char* arg, SEXP x) {
    // The shape must hold before the loops, which index p x p entries without further tests.
    const int p = check_square_double(fn, arg, x);
    const double* s = REAL(x);
    const std::ptrdiff_t n = p;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            // R stores matrices by column: with p = 3, i = 0 and j = 2 this reads s[6], the entry
            // [1, 3], and its mirror image below is s[2], the entry [3, 1].
            const double v = s[i + n * j];
            // Must precede the symmetry test, which two equal infinities would pass.
            if (!std::isfinite(v))
                Rcpp::stop("%s: '%s' must have finite entries, got %g at "
                           "[%d, %d]", fn, arg, v, static_cast<int>(i + 1),
                           static_cast<int>(j + 1));
            // The comparison is exact, with no tolerance: a pair that differs only in the last bit
            // is refused, so a caller whose matrix carries rounding error has to symmetrize it
            // first.
            if (v != s[j + n * i])
                Rcpp::stop("%s: '%s' must be symmetric, [%d, %d] differs "
                           "from [%d, %d]", fn, arg, static_cast<int>(i + 1),
                           static_cast<int>(j + 1), static_cast<int>(j + 1),
                           static_cast<int>(i + 1));
        }
        // The inner loop has already shown this entry to be finite, so the sign is all that is
        // left to test. Zero is accepted, which lets a constant variable through.
        if (s[j + n * j] < 0.0)
            Rcpp::stop("%s: '%s' must have a nonnegative diagonal, got %g at "
                       "[%d, %d]", fn, arg, s[j + n * j],
                       static_cast<int>(j + 1), static_cast<int>(j + 1));
    }
    return p;
}

// The penalties: a double vector of positive finite values.
void check_lambda(const char* fn, SEXP x) {
    // The length is later cast to int for the solvers, hence the upper bound.
    if (TYPEOF(x) != REALSXP || XLENGTH(x) < 1 || XLENGTH(x) > INT32_MAX)
        Rcpp::stop("%s: 'lambda' must be a double vector with at least one "
                   "element", fn);
    const double* l = REAL(x);
    // The negated comparison also catches NaN and NA, which are neither above nor below zero.
    for (R_xlen_t k = 0; k < XLENGTH(x); ++k)
        if (!(l[k] > 0.0) || !std::isfinite(l[k]))
            Rcpp::stop("%s: 'lambda' must be positive and finite, got %g at "
                       "position %d", fn, l[k], static_cast<int>(k + 1));
}

bool check_flag(const char* fn, const char* arg, SEXP x) {
    // NA must be caught here: it is stored as a nonzero integer, so the conversion below would
    // turn it into true. The string made by value_text() lives until the whole call to stop()
    // ends, which keeps its c_str() valid.
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
        Rcpp::stop("%s: '%s' must be TRUE or FALSE, got %s", fn, arg,
                   value_text(x).c_str());
    return LOGICAL(x)[0] != 0;
}

// The weights of the residual sum: NULL (none), a p x p double matrix of
// finite entries, or two positive finite sample sizes n1, n2 (a double
// vector without dimensions) for the information criterion's weights,
// computed entry by entry from S1 and S2 (path::Problem::icweight).
void check_icw(const char* fn, SEXP icw, int p, path::Problem& pb) {
    // Cleared first, so that a NULL argument leaves no weights of either kind. On return at most
    // one kind is set: the matrix pointer or the pair of sizes.
    pb.icw = nullptr;
    pb.icw_n1 = pb.icw_n2 = 0.0;
    if (Rf_isNull(icw)) return;
    // Dimensions decide between the two forms. A 1 x 2 matrix is not taken for sample sizes; it
    // goes on to the matrix test and fails there, not being square.
    if (TYPEOF(icw) == REALSXP && !Rf_isMatrix(icw) && XLENGTH(icw) == 2 &&
        Rf_isNull(Rf_getAttrib(icw, R_DimSymbol))) {
        const double* n = REAL(icw);
        if (!(n[0] > 0.0 && n[1] > 0.0 && std::isfinite(n[0]) && std::isfinite(n[1])))
            Rcpp::stop("%s: 'icw' as sample sizes must be two positive finite "
                       "numbers, got %g and %g", fn, n[0], n[1]);
        pb.icw_n1 = n[0];
        pb.icw_n2 = n[1];
        return;
    }
    if (TYPEOF(icw) != REALSXP || !Rf_isMatrix(icw) || Rf_nrows(icw) != p ||
        Rf_ncols(icw) != p)
        Rcpp::stop("%s: 'icw' must be NULL, a %d x %d double matrix or two "
                   "sample sizes", fn, p, p);
    const double* w = REAL(icw);
    for (R_xlen_t k = 0; k < XLENGTH(icw); ++k)
        if (!std::isfinite(w[k]))
            Rcpp::stop("%s: 'icw' must have finite entries", fn);
    // Set only after every entry has passed. It points into the R matrix, which must outlive the
    // run.
    pb.icw = w;
}

// The triplets of a path, 1-based.
void put_triplets(const std::vector<int>& row, const std::vector<int>& col,
                  const std::vector<int>& pen, Rcpp::IntegerVector& i,
                  Rcpp::IntegerVector& j, Rcpp::IntegerVector& k) {
    // The references are bound to new vectors, so callers can pass empty ones. The three inputs
    // run in parallel, and the loop takes its length from row alone, so they must have equal
    // lengths.
    i = Rcpp::IntegerVector(row.size());
    j = Rcpp::IntegerVector(col.size());
    k = Rcpp::IntegerVector(pen.size());
    for (std::size_t t = 0; t < row.size(); ++t) {
        // A solver entry at row 1, column 4 of penalty 0 becomes i = 2, j = 5, k = 1.
        i[t] = row[t] + 1;
        j[t] = col[t] + 1;
        k[t] = pen[t] + 1;
    }
}

// Copies a solver vector of numbers into an R double vector. R has no native 64-bit integer, and a
// double holds whole numbers exactly up to 2^53, which suits counts.
template <typename T>
Rcpp::NumericVector as_double(const std::vector<T>& v) {
    return Rcpp::NumericVector(v.begin(), v.end());
}

// The arguments both path solvers share, checked in the order of their
// parameters, into the problem and the shared settings; returns p.
int path_args(const char* fn, SEXP S1, SEXP S2, SEXP lambda,
              SEXP penalize_diagonal, SEXP tol, SEXP max_sweeps, SEXP icw,
              path::Problem& pb, path::Settings& set) {
    // S1 fixes the side p against which S2, and later the weights, are measured.
    const int p = check_cov(fn, "S1", S1);
    if (check_cov(fn, "S2", S2) != p)
        Rcpp::stop("%s: 'S2' must be %d x %d like 'S1', got %d x %d", fn, p,
                   p, Rf_nrows(S2), Rf_ncols(S2));
    check_lambda(fn, lambda);
    pb.p = p;
    // No copy is made: the problem points into R's memory, which stays valid only while the
    // arguments of the calling routine are alive.
    pb.S1 = REAL(S1);
    pb.S2 = REAL(S2);
    pb.penalize_diagonal = check_flag(fn, "penalize_diagonal", penalize_diagonal);
    // Both solvers' own settings types bind to this reference, so the shared fields are filled
    // here and each caller adds its own afterwards.
    set.tol = check_number(fn, "tol", tol, 0.0, 1.0, true, false);
    // The ceiling of 1e9 also fits platforms where long has 32 bits.
    set.max_sweeps = static_cast<long>(
        check_number(fn, "max_sweeps", max_sweeps, 1.0, 1e9, false, true));
    check_icw(fn, icw, p, pb);
    return p;
}

}  // namespace

// Checks everything before the run starts, lets the solver write into a plain C++ output, and
// builds R vectors only after it has returned. An interrupt therefore discards the whole path,
// including penalties already done.
Rcpp::List cdPathDtl(SEXP S1, SEXP S2, SEXP lambda, SEXP penalize_diagonal,
                     SEXP tol, SEXP max_sweeps, SEXP icw, SEXP max_work,
                     SEXP progress) {
    const char* fn = "cdPathDtl";
    path::Problem pb;
    cdp::Settings set;
    path_args(fn, S1, S2, lambda, penalize_diagonal, tol, max_sweeps, icw, pb,
              set);
    // Unlike tol, this range includes its lower end, because 0 stands for no limit.
    set.max_work = check_number(fn, "max_work", max_work, 0.0, 1e15, false, false);

    // Declared outside the try block so that the callback outlives the run, which sees only a
    // plain pointer.
    const std::unique_ptr<HostProgress> step = host_progress(fn, progress);

    cdp::Output out;
    HostPoll poll;
    try {
        // The cast cannot overflow, since check_lambda() bounded the length.
        cdp::run_path(pb, REAL(lambda), static_cast<int>(XLENGTH(lambda)),
                      set, poll, out, step.get());
    } catch (const path::Interrupted&) {
        // Everything the run allocated is released by now; the host
        // raises its interrupt condition once the wrapper has returned.
        throw Rcpp::internal::InterruptedException();
    }
    Rcpp::IntegerVector i, j, k;
    put_triplets(out.row, out.col, out.pen, i, j, k);
    // The path may end early, so the vectors with one value per penalty can be shorter than
    // lambda; callers should go by their length.
    return Rcpp::List::create(
        Rcpp::Named("i") = i, Rcpp::Named("j") = j, Rcpp::Named("k") = k,
        Rcpp::Named("x") = as_double(out.x),
        Rcpp::Named("kkt") = as_double(out.kkt),
        Rcpp::Named("resid") = as_double(out.resid),
        Rcpp::Named("sweeps") = as_double(out.sweeps),
        Rcpp::Named("moves") = as_double(out.moves),
        Rcpp::Named("passes") = as_double(out.passes),
        Rcpp::Named("work") = as_double(out.work),
        Rcpp::Named("converged") =
            Rcpp::LogicalVector(out.converged.begin(), out.converged.end()));
}

// Follows the same course as cdPathDtl(), with a checked starting estimate added and a second
// handler that turns the solver's runtime errors into R errors.
Rcpp::List admmPathDtl(SEXP S1, SEXP S2, SEXP lambda, SEXP penalize_diagonal,
                       SEXP tol, SEXP max_sweeps, SEXP icw, SEXP start,
                       SEXP rho, SEXP stop_short, SEXP progress) {
    const char* fn = "admmPathDtl";
    path::Problem pb;
    admp::Settings set;
    const int p = path_args(fn, S1, S2, lambda, penalize_diagonal, tol,
                            max_sweeps, icw, pb, set);
    // A null pointer tells the solver that no starting estimate was given.
    set.start = nullptr;
    if (!Rf_isNull(start)) {
        if (TYPEOF(start) != REALSXP || !Rf_isMatrix(start) ||
            Rf_nrows(start) != p || Rf_ncols(start) != p)
            Rcpp::stop("%s: 'start' must be NULL or a %d x %d double matrix",
                       fn, p, p);
        const double* d = REAL(start);
        const std::ptrdiff_t n = p;
        for (std::ptrdiff_t j = 0; j < n; ++j)
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // Finite entries and exact symmetry are required as for the covariance matrices,
                // but the diagonal may have either sign, since an estimate is not a covariance
                // matrix.
                if (!std::isfinite(d[i + n * j]))
                    Rcpp::stop("%s: 'start' must have finite entries, got %g "
                               "at [%d, %d]", fn, d[i + n * j],
                               static_cast<int>(i + 1), static_cast<int>(j + 1));
                if (d[i + n * j] != d[j + n * i])
                    Rcpp::stop("%s: 'start' must be symmetric, [%d, %d] "
                               "differs from [%d, %d]", fn,
                               static_cast<int>(i + 1), static_cast<int>(j + 1),
                               static_cast<int>(j + 1), static_cast<int>(i + 1));
            }
        // Reached only when every entry has passed; the solver reads the R matrix in place.
        set.start = d;
    }
    set.rho = check_number(fn, "rho", rho, 0.0, 1e8, true, false);
    set.stop_short = check_flag(fn, "stop_short", stop_short);

    const std::unique_ptr<HostProgress> step = host_progress(fn, progress);

    admp::Output out;
    HostPoll poll;
    try {
        admp::run_path(pb, REAL(lambda), static_cast<int>(XLENGTH(lambda)),
                       set, poll, out, step.get());
    } catch (const path::Interrupted&) {
        // Handlers are tried in order, so an interrupt is dealt with here before the handler below
        // could report it as an error message.
        throw Rcpp::internal::InterruptedException();
    } catch (const std::runtime_error& e) {
        // Puts the routine's name before the solver's message, in the form of the argument errors.
        Rcpp::stop("%s: %s", fn, e.what());
    }
    Rcpp::IntegerVector i, j, k;
    put_triplets(out.row, out.col, out.pen, i, j, k);
    return Rcpp::List::create(
        Rcpp::Named("i") = i, Rcpp::Named("j") = j, Rcpp::Named("k") = k,
        Rcpp::Named("x") = as_double(out.x),
        Rcpp::Named("kkt") = as_double(out.kkt),
        Rcpp::Named("resid") = as_double(out.resid),
        Rcpp::Named("sweeps") = as_double(out.sweeps),
        Rcpp::Named("passes") = as_double(out.passes),
        Rcpp::Named("converged") =
            Rcpp::LogicalVector(out.converged.begin(), out.converged.end()),
        Rcpp::Named("rho") = as_double(out.rho));
}

// Rescales both matrices and symmetrizes them by averaging with the transpose, so the inputs need
// not be symmetric. With scale c(2, 4) and s = 0.5, entries S[1, 2] = 4 and S[2, 1] = 8 become 4 /
// 8 / 0.5 = 1 and 8 / 8 / 0.5 = 2, and both positions receive 1.5.
Rcpp::List scaledCovPair(SEXP S1, SEXP S2, SEXP scale, SEXP s) {
    const char* fn = "scaledCovPair";
    // A looser check than check_cov(): neither symmetry nor the sign of the diagonal is tested.
    auto square = [fn](const char* arg, SEXP x) {
        const int p = check_square_double(fn, arg, x);
        check_finite_entries(fn, arg, x);
        return p;
    };
    const int p = square("S1", S1);
    if (square("S2", S2) != p)
        Rcpp::stop("%s: 'S2' must be %d x %d like 'S1', got %d x %d", fn, p,
                   p, Rf_nrows(S2), Rf_ncols(S2));
    if (TYPEOF(scale) != REALSXP || XLENGTH(scale) != p)
        Rcpp::stop("%s: 'scale' must be a double vector of %d values", fn, p);
    const double* sc = REAL(scale);
    // The scales are divisors, so zero has to be refused along with NaN and infinity.
    for (int k = 0; k < p; ++k)
        if (!(sc[k] > 0.0) || !std::isfinite(sc[k]))
            Rcpp::stop("%s: 'scale' must be positive and finite, got %g at "
                       "position %d", fn, sc[k], k + 1);
    // DBL_MAX as the upper end admits large finite units and keeps infinity out.
    const double unit = check_number(fn, "s", s, 0.0, DBL_MAX, true, false);
    // Allocated as R matrices so that the result is written in place, without a second pair of p x
    // p arrays to copy from.
    Rcpp::NumericMatrix A1(p, p), A2(p, p);
    HostPoll poll;
    double diff = 0.0;
    try {
        diff = path::scale_pair(p, REAL(S1), REAL(S2), sc, unit, A1.begin(),
                                A2.begin(), poll);
    } catch (const path::Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    }
    return Rcpp::List::create(Rcpp::Named("A1") = A1, Rcpp::Named("A2") = A2,
                              Rcpp::Named("diff") = diff);
}

}  // namespace mavrek
