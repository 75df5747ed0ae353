// The R-facing boundary for the D-trace solver.
#include "interface/api_dtrace.h"
#include "dtrace/vosk_dtl.h"

namespace mavrek {

// The arguments are converted here exactly as vosk_dtl converts them, and
// the converted objects are what vosk_dtl receives: its own conversions are
// then no-operations, and an argument 2 of another type still only lends
// its values to a temporary copy. Refusals are raised here, as R errors of
// class Rcpp::exception, before anything is written. The host's own errors
// (a conversion it cannot make, an allocation that fails) unwind through
// Rcpp::unwindProtect so that the wrapper still leaves its scope.
void callCdtl(SEXP Delta0, SEXP Delta, SEXP Lambda0, SEXP G1, SEXP G2,
              SEXP rho, SEXP C1, SEXP C2, SEXP V, SEXP U, SEXP eps, SEXP p,
              SEXP lambda) {
    const SEXP in[dtl::n_args] = {Delta0, Delta, Lambda0, G1, G2, rho, C1,
                                  C2,     V,     U,       eps, p,  lambda};
    Rcpp::RObject conv =
        Rcpp::unwindProtect([&]() { return dtl::convert_arguments(in); });
    SEXP a[dtl::n_args];
    for (int k = 0; k < dtl::n_args; ++k) a[k] = VECTOR_ELT(conv, k);

    char msg[512];
    if (dtl::argument_fault("callCdtl", a, msg, sizeof msg))
        Rcpp::stop(std::string(msg));

    Rcpp::unwindProtect([&]() {
        vosk_dtl(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                 a[10], a[11], a[12]);
        return R_NilValue;
    });
}

}  // namespace mavrek
