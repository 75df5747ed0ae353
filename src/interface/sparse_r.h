// Matrices given to a routine dense or as compressed columns of package
// Matrix (class dgCMatrix), in the compressed form the kernels read.
#ifndef MAVREK_INTERFACE_SPARSE_R_H
#define MAVREK_INTERFACE_SPARSE_R_H

#include <RcppEigen.h>
#include <cstdint>
#include "interface/view_r.h"
#include "kernels/nonzeros.h"

namespace mavrek {

inline bool is_dgc(SEXP x) { return Rf_isS4(x) && Rf_inherits(x, "dgCMatrix"); }

// The p x p matrix x, dense (double storage) or a dgCMatrix, by compressed
// columns with its exact zeros dropped (kern::nonzero_cols()). A dgCMatrix
// is checked slot by slot: its dimensions, column pointers from 0, rows
// within 0..p-1 and increasing within each column, as many values as rows.
inline kern::SparseCols sparse_of(const char* fn, const char* arg, SEXP x, int p) {
    if (!is_dgc(x)) {
        const MatView v = view_of(x);
        check_square(fn, arg, v, p);
        return kern::nonzero_cols(v);
    }
    SEXP dim = R_do_slot(x, Rf_install("Dim"));
    SEXP cp = R_do_slot(x, Rf_install("p"));
    SEXP ri = R_do_slot(x, Rf_install("i"));
    SEXP xv = R_do_slot(x, Rf_install("x"));
    if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || INTEGER(dim)[0] != p ||
        INTEGER(dim)[1] != p)
        Rcpp::stop("%s: '%s' must be a %d x %d matrix", fn, arg, p, p);
    if (TYPEOF(cp) != INTSXP || Rf_xlength(cp) != static_cast<R_xlen_t>(p) + 1 ||
        TYPEOF(ri) != INTSXP || TYPEOF(xv) != REALSXP ||
        Rf_xlength(ri) != Rf_xlength(xv))
        Rcpp::stop("%s: '%s' is not a valid dgCMatrix (its slots p, i and x)", fn, arg);
    const int* c = INTEGER(cp);
    const int* r = INTEGER(ri);
    const double* v = REAL(xv);
    const R_xlen_t nnz = Rf_xlength(ri);
    if (c[0] != 0 || c[p] != nnz)
        Rcpp::stop("%s: '%s' is not a valid dgCMatrix: its column pointers must run "
                   "from 0 to its %lld stored entries", fn, arg, static_cast<long long>(nnz));
    kern::SparseCols s;
    s.rows = p;
    s.cols = p;
    s.start.assign(static_cast<std::size_t>(p) + 1, 0);
    for (int j = 0; j < p; ++j) {
        if (c[j + 1] < c[j])
            Rcpp::stop("%s: '%s' is not a valid dgCMatrix: its column pointers decrease "
                       "at column %d", fn, arg, j + 1);
        for (int e = c[j]; e < c[j + 1]; ++e) {
            if (r[e] < 0 || r[e] >= p || (e > c[j] && r[e] <= r[e - 1]))
                Rcpp::stop("%s: '%s' is not a valid dgCMatrix: the rows of column %d "
                           "must increase within 1..%d", fn, arg, j + 1, p);
            if (v[e] != 0.0) {
                s.row.push_back(r[e]);
                s.val.push_back(v[e]);
            }
        }
        s.start[j + 1] = s.nnz();
    }
    return s;
}

}  // namespace mavrek

#endif
