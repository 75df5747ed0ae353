// The vector sums of a coordinate move of the path solver, in the widest
// form this processor runs, chosen once at run time: four-wide fused
// multiply-adds where AVX2 and FMA are present, Eigen's two-wide baseline
// elsewhere. The two differ by rounding only; the solver they serve is
// exact to its optimality conditions, so this file does not include
// kernels/exact_fp.h.
#include "kernels/vec_pair.h"

#include <Eigen/Core>

#include <cstdlib>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#define MAVREK_VEC_PAIR_AVX2 1
#include <immintrin.h>
#endif

namespace mavrek {
namespace kern {

namespace {

using idx = std::ptrdiff_t;
using cvec = Eigen::Map<const Eigen::VectorXd>;
using vec = Eigen::Map<Eigen::VectorXd>;

double dot_pair_base(const double* a, const double* b, const double* c,
                     const double* d, idx n) {
    return cvec(a, n).dot(cvec(b, n)) + cvec(c, n).dot(cvec(d, n));
}

void axpy_pair_base(double t, const double* x, double* y, const double* u,
                    double* v, idx n) {
    // All of y is written before u is read, while the wide version alternates in blocks of four,
    // so the two agree only if y does not overlap u or v.
    vec(y, n) += t * cvec(x, n);
    vec(v, n) += t * cvec(u, n);
}

#ifdef MAVREK_VEC_PAIR_AVX2
// Four independent four-wide partial sums, so that each fused
// multiply-add does not wait for the one before it.
__attribute__((target("avx2,fma"))) double dot_pair_avx2(
    const double* a, const double* b, const double* c, const double* d,
    idx n) {
    // s0 and s1 collect a'b, s2 and s3 collect c'd.
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
    idx k = 0;
    for (; k + 8 <= n; k += 8) {
        s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k), _mm256_loadu_pd(b + k), s0);
        s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k + 4),
                             _mm256_loadu_pd(b + k + 4), s1);
        s2 = _mm256_fmadd_pd(_mm256_loadu_pd(c + k), _mm256_loadu_pd(d + k), s2);
        s3 = _mm256_fmadd_pd(_mm256_loadu_pd(c + k + 4),
                             _mm256_loadu_pd(d + k + 4), s3);
    }
    // At most seven entries remain, so one block of four is enough: n = 15 splits into 8, 4 and 3
    // scalar steps.
    if (k + 4 <= n) {
        s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k), _mm256_loadu_pd(b + k), s0);
        s2 = _mm256_fmadd_pd(_mm256_loadu_pd(c + k), _mm256_loadu_pd(d + k), s2);
        k += 4;
    }
    const __m256d s = _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3));
    // Folds four lanes to two, then two to one.
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s),
                                 _mm256_extractf128_pd(s, 1));
    double r = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
    for (; k < n; ++k) r += a[k] * b[k] + c[k] * d[k];
    return r;
}

__attribute__((target("avx2,fma"))) void axpy_pair_avx2(
    double t, const double* x, double* y, const double* u, double* v, idx n) {
    const __m256d tt = _mm256_set1_pd(t);
    idx k = 0;
    for (; k + 4 <= n; k += 4) {
        // Unaligned loads and stores let columns start at any double.
        _mm256_storeu_pd(y + k, _mm256_fmadd_pd(tt, _mm256_loadu_pd(x + k),
                                                _mm256_loadu_pd(y + k)));
        _mm256_storeu_pd(v + k, _mm256_fmadd_pd(tt, _mm256_loadu_pd(u + k),
                                                _mm256_loadu_pd(v + k)));
    }
    for (; k < n; ++k) {
        y[k] += t * x[k];
        v[k] += t * u[k];
    }
}

bool has_avx2_fma() {
    __builtin_cpu_init();
    // FMA is reported separately from AVX2, and the wide kernels are compiled to use both.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

}  // namespace

VecPair vec_pair() {
#ifdef MAVREK_VEC_PAIR_AVX2
    // MAVREK_VECTOR_BASELINE=1 in the environment keeps the baseline (to
    // compare the two, or to rule the wide instructions out).
    static const bool avx2 = [] {
        // Read once, on the first call; later changes to the variable have no effect.
        const char* env = std::getenv("MAVREK_VECTOR_BASELINE");
        if (env != nullptr && std::strcmp(env, "1") == 0) return false;
        return has_avx2_fma();
    }();
    if (avx2) return {dot_pair_avx2, axpy_pair_avx2};
#endif
    return {dot_pair_base, axpy_pair_base};
}

}  // namespace kern
}  // namespace mavrek
