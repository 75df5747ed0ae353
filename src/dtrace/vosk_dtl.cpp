// The D-trace loss solver on R objects: convert and protect the thirteen
// arguments, refuse those that would take the sweeps outside their storage,
// take the work matrices from the transient allocator and run the sweeps.
#include "dtrace/vosk_dtl.h"

#include <R_ext/Visibility.h>
#include <cstdint>
#include <cstdio>

#include "dtrace/dtl_sweep.h"

namespace mavrek {
namespace dtl {

namespace {

// Argument k (0-based) as named in messages, and its converted type.
const char* const arg_name[n_args] = {"Delta0", "Delta", "Lambda0", "G1",
                                      "G2",     "rho",   "C1",      "C2",
                                      "V",      "U",     "eps",     "p",
                                      "lambda"};
// Zero-based positions that must agree with arg_name, target_type and the array built in vosk_dtl.
// Messages print k + 1, so position 5 is reported as argument 6.
constexpr int a_delta = 1, a_rho = 5, a_eps = 10, a_p = 11, a_lambda = 12;

// Both the list conversion and the entry point take their types from here, and the checks rely on
// it: they read rho and p with INTEGER and compare the matrices through REAL.
SEXPTYPE target_type(int k) {
    return (k == a_rho || k == a_p) ? INTSXP : REALSXP;
}

// Arguments read by every sweep, after argument 2 has been written.
constexpr int swept[] = {3, 4, 6, 7, 8, 9};

// Compares half-open byte ranges over the full vector lengths, so a shared tail beyond p^2 counts
// too. With 2 x 2 matrices of 32 bytes, blocks starting at 1000 and 1032 only touch and pass,
// while 1000 and 1024 overlap. The addresses are compared as integers because ordering pointers
// into unrelated objects is unspecified in C++.
bool overlap(SEXP a, SEXP b) {
    const std::uintptr_t a0 = reinterpret_cast<std::uintptr_t>(REAL(a));
    const std::uintptr_t b0 = reinterpret_cast<std::uintptr_t>(REAL(b));
    const std::uintptr_t a1 = a0 + sizeof(double) * XLENGTH(a);
    const std::uintptr_t b1 = b0 + sizeof(double) * XLENGTH(b);
    return a0 < b1 && b0 < a1;
}

}  // namespace

// Each converted vector is stored in the protected list at once, so a collection during a later
// conversion cannot free it. The list itself comes back unprotected, and the caller must protect
// it before allocating again.
SEXP convert_arguments(const SEXP* args) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n_args));
    for (int k = 0; k < n_args; ++k)
        SET_VECTOR_ELT(out, k, Rf_coerceVector(args[k], target_type(k)));
    UNPROTECT(1);
    return out;
}

// Expects elements already of their target types. Checks stop at the first fault, and msg is
// written only when the result is true.
bool argument_fault(const char* fn, const SEXP* conv, char* msg,
                    std::size_t size) {
    // p first: every length is judged against p^2.
    if (XLENGTH(conv[a_p]) < 1) {
        std::snprintf(msg, size,
                      "%s: 'p' (argument 12) must have at least one element, "
                      "got none", fn);
        return true;
    }
    const int p = INTEGER(conv[a_p])[0];
    // NA_INTEGER is the smallest int, so the p < 1 test would catch it as well; testing it first
    // gives NA its own message.
    if (p == NA_INTEGER) {
        std::snprintf(msg, size,
                      "%s: 'p' (argument 12) must be a positive integer, "
                      "got NA", fn);
        return true;
    }
    if (p < 1) {
        std::snprintf(msg, size,
                      "%s: 'p' (argument 12) must be a positive integer, "
                      "got %d", fn, p);
        return true;
    }
    // The product is formed in 64 bits so that it cannot overflow before the comparison: 46340
    // gives 2147395600, which fits, and 46341 gives 2147488281, which does not.
    const std::int64_t n = static_cast<std::int64_t>(p) * p;
    if (n > INT32_MAX) {
        std::snprintf(msg, size,
                      "%s: 'p' (argument 12) = %d is too large: p^2 must fit "
                      "in a 32-bit integer (p <= 46340)", fn, p);
        return true;
    }
    for (int k = 0; k < n_args; ++k) {
        if (k == a_p) continue;
        const bool scalar = (k == a_rho || k == a_eps || k == a_lambda);
        const R_xlen_t len = XLENGTH(conv[k]);
        if (scalar && len < 1) {
            std::snprintf(msg, size,
                          "%s: '%s' (argument %d) must have at least one "
                          "element, got none", fn, arg_name[k], k + 1);
            return true;
        }
        // Only the length counts, not the dim attribute, and surplus elements are accepted: for p
        // = 3, lengths 9 and 12 pass and 8 is refused.
        if (!scalar && len < n) {
            std::snprintf(msg, size,
                          "%s: '%s' (argument %d) must have at least p^2 = "
                          "%lld elements, got %lld", fn, arg_name[k], k + 1,
                          static_cast<long long>(n),
                          static_cast<long long>(len));
            return true;
        }
        if (k == a_rho) {
            // rho divides: it must survive the integer conversion as >= 1.
            const int rho = INTEGER(conv[k])[0];
            if (rho == NA_INTEGER) {
                std::snprintf(msg, size,
                              "%s: 'rho' (argument 6) must be at least 1 "
                              "after conversion to integer, got NA", fn);
                return true;
            }
            // Conversion truncates towards zero, so 0.9 arrives as 0 and is refused, while 1.9
            // arrives as 1 and is used as 1.
            if (rho < 1) {
                std::snprintf(msg, size,
                              "%s: 'rho' (argument 6) must be at least 1 "
                              "after conversion to integer (the fraction is "
                              "dropped), got %d", fn, rho);
                return true;
            }
        }
    }
    // The estimate is written into argument 2 while these are still read.
    for (int k : swept) {
        // Coercion returns the same vector when the type already matches, so one double matrix
        // passed as both Delta and G1 is caught here. Delta0 and Lambda0 are absent from swept
        // because run permits Delta to be either of them.
        if (overlap(conv[a_delta], conv[k])) {
            std::snprintf(msg, size,
                          "%s: 'Delta' (argument 2) shares its storage with "
                          "'%s' (argument %d), which every sweep reads while "
                          "the estimate is written into argument 2; pass a "
                          "separate copy", fn, arg_name[k], k + 1);
            return true;
        }
    }
    return false;
}

}  // namespace dtl
}  // namespace mavrek

extern "C" attribute_visible void vosk_dtl(SEXP Delta0, SEXP Delta,
                                           SEXP Lambda0, SEXP G1, SEXP G2,
                                           SEXP rho, SEXP C1, SEXP C2, SEXP V,
                                           SEXP U, SEXP eps, SEXP p,
                                           SEXP lambda) {
    using namespace mavrek::dtl;
    const SEXP in[n_args] = {Delta0, Delta, Lambda0, G1, G2, rho, C1,
                             C2,     V,     U,       eps, p,  lambda};
    SEXP a[n_args];
    // Each result is protected before the next conversion can allocate. These thirteen protections
    // are balanced by the single Rf_unprotect at the end.
    for (int k = 0; k < n_args; ++k)
        a[k] = Rf_protect(Rf_coerceVector(in[k], target_type(k)));

    char msg[512];
    // Rf_error jumps out without running destructors, so this frame holds only plain data, and R
    // restores the protection stack itself. Passing msg through "%s" keeps any percent sign in it
    // from being read as a format.
    if (argument_fault("vosk_dtl", a, msg, sizeof msg)) Rf_error("%s", msg);

    Inputs x;
    x.p = INTEGER(a[a_p])[0];
    x.rho = static_cast<double>(INTEGER(a[a_rho])[0]);
    x.eps = REAL(a[a_eps])[0];
    x.lambda = REAL(a[a_lambda])[0];
    // The pointers from here on borrow the storage of the protected vectors and stay valid only
    // until they are unprotected.
    x.delta0 = REAL(a[0]);
    x.lambda0 = REAL(a[2]);
    x.G1 = REAL(a[3]);
    x.G2 = REAL(a[4]);
    x.C1 = REAL(a[6]);
    x.C2 = REAL(a[7]);
    x.V = REAL(a[8]);
    x.U = REAL(a[9]);

    // All eighteen before anything is written: a failed allocation leaves
    // the caller's objects as they were.
    const std::size_t n = static_cast<std::size_t>(x.p) * x.p;
    Work w;
    // Pointers to the fields let one loop fill the whole struct; a matrix added to Work must be
    // listed here too, or its pointer stays uninitialised.
    double** all[] = {&w.R1, &w.R2, &w.M,     &w.D1,    &w.D2,   &w.L1,
                      &w.L2, &w.L3, &w.D1new, &w.D2new, &w.Dnew, &w.T,
                      &w.S1, &w.S2, &w.S3,    &w.S4,    &w.Ut,   &w.Vt};
    for (double** s : all)
        *s = reinterpret_cast<double*>(R_alloc(n, sizeof(double)));

    run(x, w, REAL(a[a_delta]));
    Rf_unprotect(n_args);
}
