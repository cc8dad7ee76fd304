// The vector kernels of scale_round. Every lane computes what round_even does
// for one value, with the same operations in the same order (no fused
// multiply-add: the products are rounded one at a time, as numpy rounds them),
// so the results are the scalar loop's, bit for bit. 32-bit integers are
// converted in the vector registers: exactly, as every one is a double.
#include "common/scaling.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kx::scaling {

namespace detail {

template <typename T>
void round_scalar(const T *src, int64_t n, double m, double f, char *out, ptrdiff_t stride) {
    for (int64_t i = 0; i < n; ++i) {
        const double v = round_even(static_cast<double>(src[i]) * m * f) / f;
        std::memcpy(out + i * stride, &v, sizeof v);
    }
}

#if defined(__x86_64__)

namespace {

constexpr double kTwo52 = 4503599627370496.0;
constexpr double kTwo31 = 2147483648.0;

// Two values as doubles (SSE2 is part of every x86-64 processor).
inline __m128d load2(const double *p) { return _mm_loadu_pd(p); }
inline __m128d load2(const int32_t *p) {
    return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}
// Unsigned: flip the top bit into the signed range, convert, add 2**31 back.
inline __m128d load2(const uint32_t *p) {
    const __m128i x = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                                    _mm_set1_epi32(INT32_MIN));
    return _mm_add_pd(_mm_cvtepi32_pd(x), _mm_set1_pd(kTwo31));
}

__attribute__((target("avx2"))) inline __m256d load4(const double *p) { return _mm256_loadu_pd(p); }
__attribute__((target("avx2"))) inline __m256d load4(const int32_t *p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
__attribute__((target("avx2"))) inline __m256d load4(const uint32_t *p) {
    const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                                    _mm_set1_epi32(INT32_MIN));
    return _mm256_add_pd(_mm256_cvtepi32_pd(x), _mm256_set1_pd(kTwo31));
}

} // namespace

// Stores two results: contiguous in one step, else lane by lane.
inline void store2(char *out, ptrdiff_t stride, __m128d v) {
    if (stride == sizeof(double)) {
        _mm_storeu_pd(reinterpret_cast<double *>(out), v);
    } else {
        // A record field need not be 8-byte aligned: each lane goes through
        // memcpy (one unaligned move), not a double store through a cast.
        const double lo = _mm_cvtsd_f64(v), hi = _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
        std::memcpy(out, &lo, sizeof lo);
        std::memcpy(out + stride, &hi, sizeof hi);
    }
}

template <typename T>
void round_sse2(const T *src, int64_t n, double m, double f, char *out, ptrdiff_t stride) {
    const __m128d vm = _mm_set1_pd(m), vf = _mm_set1_pd(f);
    const __m128d two52 = _mm_set1_pd(kTwo52), sign = _mm_set1_pd(-0.0);
    int64_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128d y = _mm_mul_pd(_mm_mul_pd(load2(src + i), vm), vf);
        const __m128d a = _mm_andnot_pd(sign, y);
        const __m128d r = _mm_sub_pd(_mm_add_pd(a, two52), two52);
        const __m128d small = _mm_cmplt_pd(a, two52);
        const __m128d k = _mm_or_pd(_mm_and_pd(small, r), _mm_andnot_pd(small, a));
        store2(out + i * stride, stride, _mm_div_pd(_mm_or_pd(k, _mm_and_pd(sign, y)), vf));
    }
    round_scalar(src + i, n - i, m, f, out + i * stride, stride);
}

namespace {

__attribute__((target("avx2"))) inline void store4(char *out, ptrdiff_t stride, __m256d v) {
    if (stride == sizeof(double)) {
        _mm256_storeu_pd(reinterpret_cast<double *>(out), v);
    } else {
        store2(out, stride, _mm256_castpd256_pd128(v));
        store2(out + 2 * stride, stride, _mm256_extractf128_pd(v, 1));
    }
}

// The primary template carries the target, so every instantiation has it.
template <typename T>
__attribute__((target("avx2"))) void avx2_kernel(const T *src, int64_t n, double m, double f,
                                                 char *out, ptrdiff_t stride) {
    const __m256d vm = _mm256_set1_pd(m), vf = _mm256_set1_pd(f);
    const __m256d two52 = _mm256_set1_pd(kTwo52), sign = _mm256_set1_pd(-0.0);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d y = _mm256_mul_pd(_mm256_mul_pd(load4(src + i), vm), vf);
        const __m256d a = _mm256_andnot_pd(sign, y);
        const __m256d r = _mm256_sub_pd(_mm256_add_pd(a, two52), two52);
        const __m256d k = _mm256_blendv_pd(a, r, _mm256_cmp_pd(a, two52, _CMP_LT_OQ));
        store4(out + i * stride, stride,
               _mm256_div_pd(_mm256_or_pd(k, _mm256_and_pd(sign, y)), vf));
    }
    round_scalar(src + i, n - i, m, f, out + i * stride, stride);
}

} // namespace

template <typename T>
void round_avx2(const T *src, int64_t n, double m, double f, char *out, ptrdiff_t stride) {
    avx2_kernel(src, n, m, f, out, stride);
}

#endif

#define KX_KERNELS(T)                                                                              \
    template void round_scalar<T>(const T *, int64_t, double, double, char *, ptrdiff_t);          \
    KX_VECTOR_KERNELS(T)
#if defined(__x86_64__)
#define KX_VECTOR_KERNELS(T)                                                                       \
    template void round_sse2<T>(const T *, int64_t, double, double, char *, ptrdiff_t);            \
    template void round_avx2<T>(const T *, int64_t, double, double, char *, ptrdiff_t);
#else
#define KX_VECTOR_KERNELS(T)
#endif
KX_KERNELS(double)
KX_KERNELS(int32_t)
KX_KERNELS(uint32_t)

} // namespace detail

template <typename T>
void scale_round(const T *src, int64_t n, double multiplier, int decimals, char *out,
                 ptrdiff_t stride) {
    const double f = power_of_ten(decimals);
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        detail::round_avx2(src, n, multiplier, f, out, stride);
    else
        detail::round_sse2(src, n, multiplier, f, out, stride);
#else
    detail::round_scalar(src, n, multiplier, f, out, stride);
#endif
}

#define KX_SCALE_ROUND(T)                                                                          \
    template void scale_round<T>(const T *, int64_t, double, int, char *, ptrdiff_t);
KX_SCALE_ROUND(double)
KX_SCALE_ROUND(int32_t)
KX_SCALE_ROUND(uint32_t)

} // namespace kx::scaling
