// The R-facing boundary for the D-trace solver: conversion of the thirteen
// arguments, the checks that keep the sweeps inside them, and the two entry
// points (the registered callCdtl and the exported vosk_dtl). Both convert
// and check once, through the same code and messages, and then hand plain
// pointers to dtl::solve, which touches no R object.
#include "interface/api_dtrace.h"

#include <R_ext/Visibility.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dtrace/dtl_sweep.h"
#include "kernels/view.h"

namespace mavrek {

namespace {

constexpr int n_args = 13;

// Argument k (0-based): its name in messages, the type it is converted to,
// and whether it is a scalar (one element read) or a p x p matrix (p^2).
struct ArgSpec {
    const char* name;
    SEXPTYPE type;
    bool scalar;
};
const ArgSpec args[n_args] = {
    {"Delta0", REALSXP, false}, {"Delta", REALSXP, false},
    {"Lambda0", REALSXP, false}, {"G1", REALSXP, false},
    {"G2", REALSXP, false},     {"rho", INTSXP, true},
    {"C1", REALSXP, false},     {"C2", REALSXP, false},
    {"V", REALSXP, false},      {"U", REALSXP, false},
    {"eps", REALSXP, true},     {"p", INTSXP, true},
    {"lambda", REALSXP, true}};
constexpr int a_delta0 = 0, a_delta = 1, a_lambda0 = 2, a_g1 = 3, a_g2 = 4,
              a_rho = 5, a_c1 = 6, a_c2 = 7, a_v = 8, a_u = 9, a_eps = 10,
              a_p = 11, a_lambda = 12;

// Arguments read by every sweep, after argument 2 has been written.
constexpr int swept[] = {a_g1, a_g2, a_c1, a_c2, a_v, a_u};

// ---- the refusals and their messages ----------------------------------
//
// Every message reads "<routine>: '<argument>' (argument <k>) <text>",
// with the text below completed by the fault's detail.
enum class Kind {
    NotConverted,  // detail: the target type
    Empty,
    NotPositiveNA,
    NotPositive,   // detail: p
    TooLarge,      // detail: p, the largest side
    TooShort,      // detail: p^2, the length
    RhoNA,
    RhoBelowOne,   // detail: rho
    Shared         // argument 2; detail: the name and number of the other
};
enum class Detail { None, Text, Num, NumNum, TextNum };
struct Message {
    const char* text;
    Detail detail;
};
const Message messages[] = {
    {"could not be converted to %s vector", Detail::Text},
    {"must have at least one element, got none", Detail::None},
    {"must be a positive integer, got NA", Detail::None},
    {"must be a positive integer, got %lld", Detail::Num},
    {"= %lld is too large: p^2 must fit in a 32-bit integer (p <= %lld)",
     Detail::NumNum},
    {"must have at least p^2 = %lld elements, got %lld", Detail::NumNum},
    {"must be at least 1 after conversion to integer, got NA", Detail::None},
    {"must be at least 1 after conversion to integer (the fraction is "
     "dropped), got %lld", Detail::Num},
    {"shares its storage with '%s' (argument %lld), which every sweep reads "
     "while the estimate is written into argument 2; pass a separate copy",
     Detail::TextNum}};

struct Fault {
    Kind kind;
    int arg;                 // the argument named first
    const char* text = "";   // detail
    long long a = 0, b = 0;  // detail
};

// The message of fault f raised by routine fn.
std::string message_of(const char* fn, const Fault& f) {
    const Message& m = messages[static_cast<int>(f.kind)];
    char text[320];
    switch (m.detail) {
    case Detail::None: std::snprintf(text, sizeof text, "%s", m.text); break;
    case Detail::Text: std::snprintf(text, sizeof text, m.text, f.text); break;
    case Detail::Num: std::snprintf(text, sizeof text, m.text, f.a); break;
    case Detail::NumNum:
        std::snprintf(text, sizeof text, m.text, f.a, f.b);
        break;
    case Detail::TextNum:
        std::snprintf(text, sizeof text, m.text, f.text, f.a);
        break;
    }
    char msg[512];
    std::snprintf(msg, sizeof msg, "%s: '%s' (argument %d) %s", fn,
                  args[f.arg].name, f.arg + 1, text);
    return msg;
}

bool overlap(SEXP a, SEXP b) {
    const std::uintptr_t a0 = reinterpret_cast<std::uintptr_t>(REAL(a));
    const std::uintptr_t b0 = reinterpret_cast<std::uintptr_t>(REAL(b));
    const std::uintptr_t a1 = a0 + sizeof(double) * XLENGTH(a);
    const std::uintptr_t b1 = b0 + sizeof(double) * XLENGTH(b);
    return a0 < b1 && b0 < a1;
}

// ---- the two halves on the R side ---------------------------------------

// The thirteen arguments converted to their types, in a list (a fresh copy
// only where an argument has another type). May raise the host's
// conversion error.
SEXP convert_arguments(const SEXP* in) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n_args));
    for (int k = 0; k < n_args; ++k)
        SET_VECTOR_ELT(out, k, Rf_coerceVector(in[k], args[k].type));
    UNPROTECT(1);
    return out;
}

// Checks converted arguments against the solver's contract: p >= 1 with
// p^2 <= 2^31 - 1, rho >= 1, at least p^2 elements in every matrix and one
// in every scalar, and argument 2 sharing storage with none of the matrices
// the sweeps read. The first fault found, in this order, is returned.
bool find_fault(const SEXP* conv, Fault& f) {
    // The host converts a symbol to NULL, with a warning but no error;
    // nothing may be read from such an argument (reading its length would
    // raise an R error here, outside the caller's protection).
    for (int k = 0; k < n_args; ++k) {
        if (TYPEOF(conv[k]) != args[k].type) {
            f = {Kind::NotConverted, k,
                 args[k].type == INTSXP ? "an integer" : "a double"};
            return true;
        }
    }
    // p first: every length is judged against p^2.
    if (XLENGTH(conv[a_p]) < 1) {
        f = {Kind::Empty, a_p};
        return true;
    }
    const int p = INTEGER(conv[a_p])[0];
    if (p == NA_INTEGER) {
        f = {Kind::NotPositiveNA, a_p};
        return true;
    }
    if (p < 1) {
        f = {Kind::NotPositive, a_p, "", p};
        return true;
    }
    if (p > max_side) {
        f = {Kind::TooLarge, a_p, "", p, max_side};
        return true;
    }
    const std::int64_t n = static_cast<std::int64_t>(p) * p;
    for (int k = 0; k < n_args; ++k) {
        if (k == a_p) continue;
        const R_xlen_t len = XLENGTH(conv[k]);
        if (args[k].scalar && len < 1) {
            f = {Kind::Empty, k};
            return true;
        }
        if (!args[k].scalar && len < n) {
            f = {Kind::TooShort, k, "", n, static_cast<long long>(len)};
            return true;
        }
        if (k == a_rho) {
            // rho divides: it must survive the integer conversion as >= 1.
            const int rho = INTEGER(conv[k])[0];
            if (rho == NA_INTEGER) {
                f = {Kind::RhoNA, k};
                return true;
            }
            if (rho < 1) {
                f = {Kind::RhoBelowOne, k, "", rho};
                return true;
            }
        }
    }
    // The estimate is written into argument 2 while these are still read.
    for (int k : swept) {
        if (overlap(conv[a_delta], conv[k])) {
            f = {Kind::Shared, a_delta, args[k].name, k + 1};
            return true;
        }
    }
    return false;
}

// The checked arguments as the solver's plain inputs.
dtl::Inputs inputs_of(const SEXP* a) {
    dtl::Inputs x;
    x.p = INTEGER(a[a_p])[0];
    x.rho = static_cast<double>(INTEGER(a[a_rho])[0]);
    x.eps = REAL(a[a_eps])[0];
    x.lambda = REAL(a[a_lambda])[0];
    x.delta0 = REAL(a[a_delta0]);
    x.lambda0 = REAL(a[a_lambda0]);
    x.G1 = REAL(a[a_g1]);
    x.G2 = REAL(a[a_g2]);
    x.C1 = REAL(a[a_c1]);
    x.C2 = REAL(a[a_c2]);
    x.V = REAL(a[a_v]);
    x.U = REAL(a[a_u]);
    return x;
}

// Work storage from R's transient allocator: released when the entry point
// returns to R, or when an error unwinds past it. A failed allocation
// raises an R error.
double* transient_doubles(std::size_t count) {
    return reinterpret_cast<double*>(R_alloc(count, sizeof(double)));
}

void run_checked(const SEXP* a) {
    dtl::solve(inputs_of(a), REAL(a[a_delta]), transient_doubles);
}

}  // namespace

// Refusals are raised as R errors of class Rcpp::exception, before anything
// is written. The host's own errors (a conversion it cannot make, an
// allocation that fails) unwind through Rcpp::unwindProtect so that the
// wrapper still leaves its scope.
void callCdtl(SEXP Delta0, SEXP Delta, SEXP Lambda0, SEXP G1, SEXP G2,
              SEXP rho, SEXP C1, SEXP C2, SEXP V, SEXP U, SEXP eps, SEXP p,
              SEXP lambda) {
    const SEXP in[n_args] = {Delta0, Delta, Lambda0, G1, G2, rho, C1,
                             C2,     V,     U,       eps, p,  lambda};
    Rcpp::RObject conv =
        Rcpp::unwindProtect([&]() { return convert_arguments(in); });
    SEXP a[n_args];
    for (int k = 0; k < n_args; ++k) a[k] = VECTOR_ELT(conv, k);

    Fault f;
    if (find_fault(a, f)) Rcpp::stop(message_of("callCdtl", f));

    Rcpp::unwindProtect([&]() {
        run_checked(a);
        return R_NilValue;
    });
}

}  // namespace mavrek

// Plain C: every error is an Rf_error, which unwinds straight to R. The
// message is copied to a buffer of this frame first, since Rf_error does
// not return (no destructor would run).
extern "C" attribute_visible void vosk_dtl(SEXP Delta0, SEXP Delta,
                                           SEXP Lambda0, SEXP G1, SEXP G2,
                                           SEXP rho, SEXP C1, SEXP C2, SEXP V,
                                           SEXP U, SEXP eps, SEXP p,
                                           SEXP lambda) {
    using namespace mavrek;
    const SEXP in[n_args] = {Delta0, Delta, Lambda0, G1, G2, rho, C1,
                             C2,     V,     U,       eps, p,  lambda};
    SEXP conv = PROTECT(convert_arguments(in));
    SEXP a[n_args];
    for (int k = 0; k < n_args; ++k) a[k] = VECTOR_ELT(conv, k);

    Fault f;
    if (find_fault(a, f)) {
        char msg[512];
        {
            const std::string m = message_of("vosk_dtl", f);
            std::snprintf(msg, sizeof msg, "%s", m.c_str());
        }
        Rf_error("%s", msg);
    }
    run_checked(a);
    UNPROTECT(1);
}
