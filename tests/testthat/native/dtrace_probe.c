/* A stand-in for native code that uses mavrek's exported C entry points: it
 * finds them by name in the loaded library, as any other shared library
 * would, and calls them on copies of R vectors. */
#include <R.h>
#include <Rinternals.h>
#include <dlfcn.h>

typedef void (*transport_fn)(const double *, double *, int);
typedef void (*matvec_fn)(const double *, const double *, const int *,
                          const int *, double *);
typedef void (*matmat_fn)(const double *, const double *, const int *,
                          const int *, const int *, double *);
typedef void (*dtl_fn)(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                       SEXP, SEXP, SEXP, SEXP);

static void *entry(SEXP path, const char *name) {
    void *h = dlopen(CHAR(STRING_ELT(path, 0)), RTLD_NOW | RTLD_NOLOAD);
    if (!h) error("the library is not loaded");
    void *f = dlsym(h, name);
    dlclose(h);
    return f;
}

/* TRUE when `name` is an exported symbol of the library at `path`. */
SEXP probe_has(SEXP path, SEXP name) {
    return ScalarLogical(entry(path, CHAR(STRING_ELT(name, 0))) != NULL);
}

/* The output argument is duplicated first, so its previous content (NaN
 * included) is what the function finds there. */
SEXP probe_transport(SEXP path, SEXP src, SEXP dst, SEXP n) {
    transport_fn f = (transport_fn)entry(path, "matrixTransport");
    SEXP out = PROTECT(duplicate(dst));
    f(REAL(src), REAL(out), asInteger(n));
    UNPROTECT(1);
    return out;
}

SEXP probe_matvec(SEXP path, SEXP A, SEXP x, SEXP m, SEXP n, SEXP y) {
    matvec_fn f = (matvec_fn)entry(path, "matvecmult");
    int mm = asInteger(m), nn = asInteger(n);
    SEXP out = PROTECT(duplicate(y));
    f(REAL(A), REAL(x), &mm, &nn, REAL(out));
    UNPROTECT(1);
    return out;
}

SEXP probe_matmat(SEXP path, SEXP A, SEXP B, SEXP m, SEXP k, SEXP n,
                  SEXP C) {
    matmat_fn f = (matmat_fn)entry(path, "matmatmult");
    int mm = asInteger(m), kk = asInteger(k), nn = asInteger(n);
    SEXP out = PROTECT(duplicate(C));
    f(REAL(A), REAL(B), &mm, &kk, &nn, REAL(out));
    UNPROTECT(1);
    return out;
}

/* vosk_dtl on the thirteen elements of a list, unchanged. */
SEXP probe_dtl(SEXP path, SEXP a) {
    dtl_fn f = (dtl_fn)entry(path, "vosk_dtl");
    f(VECTOR_ELT(a, 0), VECTOR_ELT(a, 1), VECTOR_ELT(a, 2), VECTOR_ELT(a, 3),
      VECTOR_ELT(a, 4), VECTOR_ELT(a, 5), VECTOR_ELT(a, 6), VECTOR_ELT(a, 7),
      VECTOR_ELT(a, 8), VECTOR_ELT(a, 9), VECTOR_ELT(a, 10),
      VECTOR_ELT(a, 11), VECTOR_ELT(a, 12));
    return R_NilValue;
}
