// The progress report of the path solvers on the R side: an R function (a
// progressr progressor) called once per penalty.
#ifndef MAVREK_INTERFACE_WORKFLOW_HOST_PROGRESS_H
#define MAVREK_INTERFACE_WORKFLOW_HOST_PROGRESS_H

#include <RcppEigen.h>

#include <memory>

#include "workflow/solvers/path_types.h"

namespace mavrek {

// Rcpp evaluates the function under R_UnwindProtect: an R error in it
// becomes a C++ exception that unwinds the solver's frames before R sees
// it.
struct HostProgress : path::Progress {
    explicit HostProgress(SEXP f) : fun(f) {}
    void penalty_done() override { fun(); }
    Rcpp::Function fun;
};

// NULL (no report) or a function; anything else is refused with the
// routine's name.
inline std::unique_ptr<HostProgress> host_progress(const char* fn, SEXP f) {
    if (Rf_isNull(f)) return nullptr;
    if (!Rf_isFunction(f))
        Rcpp::stop("%s: 'progress' must be NULL or a function", fn);
    return std::unique_ptr<HostProgress>(new HostProgress(f));
}

}  // namespace mavrek

#endif
