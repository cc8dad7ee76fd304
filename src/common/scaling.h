// Scaling of stored integers into the values strategies see: multiply by a
// double, then round to a number of decimals the way numpy's round does it
// (times 10**d, nearest integer with ties to even, divided by 10**d). Shared by
// the converter and the day bar store's fill loop, which must agree bit for bit
// with numpy and with each other.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kx::scaling {

// 10**d as numpy computes it: repeated multiplication, exact for small d.
inline double power_of_ten(int d) {
    double r = 1.0;
    while (d-- > 0)
        r *= 10.0;
    return r;
}

// Nearest integer, ties to even, as rint under the default rounding mode.
// Adding and taking away 2**52 rounds any |y| below 2**52 (larger doubles are
// whole already); copysign keeps rint's negative zero.
inline double round_even(double y) {
    constexpr double two52 = 4503599627370496.0;
    const double a = std::fabs(y);
    const double r = (a + two52) - two52;
    return std::copysign(a < two52 ? r : a, y);
}

// Element types the vector kernels load themselves (the stored prices are
// 32-bit integers); any other type is converted to double first.
template <typename T>
constexpr bool kKernelType =
    std::is_same_v<T, double> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>;

// The double at out + i * stride (bytes; record fields need not be aligned)
// := round_even(double(src[i]) * multiplier * 10**decimals) / 10**decimals, for
// decimals > 0, in the widest vectors the processor has: this is the
// divide-bound part, which the compiler leaves scalar (the select of
// round_even may trap). out may be src (double, stride 8).
template <typename T>
void scale_round(const T *src, int64_t n, double multiplier, int decimals, char *out,
                 ptrdiff_t stride);

// The kernels scale_round picks from, for the tests: each takes f = 10**d and
// must give round_scalar's results bit for bit. T is one of kKernelType.
namespace detail {
template <typename T>
void round_scalar(const T *src, int64_t n, double m, double f, char *out, ptrdiff_t stride);
#if defined(__x86_64__)
template <typename T>
void round_sse2(const T *src, int64_t n, double m, double f, char *out, ptrdiff_t stride);
template <typename T>
void round_avx2(const T *src, int64_t n, double m, double f, char *out, ptrdiff_t stride);
#endif
} // namespace detail

// Other element types are converted to double a block at a time first.
constexpr int64_t kBlock = 512;

// The double at dst + i * stride := round(double(src[i]) * multiplier, decimals);
// decimals 0 means no rounding. A record field is filled with the record's
// size as stride, a plain array of doubles with 8.
template <typename T>
void scale(const T *src, int64_t n, double multiplier, int decimals, char *dst, ptrdiff_t stride) {
    if (decimals <= 0) {
        for (int64_t i = 0; i < n; ++i) {
            const double v = static_cast<double>(src[i]) * multiplier;
            std::memcpy(dst + i * stride, &v, sizeof v);
        }
    } else if constexpr (kKernelType<T>) {
        scale_round(src, n, multiplier, decimals, dst, stride);
    } else {
        double tmp[kBlock];
        for (int64_t at = 0; at < n; at += kBlock) {
            const int64_t len = n - at < kBlock ? n - at : kBlock;
            for (int64_t i = 0; i < len; ++i)
                tmp[i] = static_cast<double>(src[at + i]);
            scale_round(tmp, len, multiplier, decimals, dst + at * stride, stride);
        }
    }
}

template <typename T>
void scale(const T *src, int64_t n, double multiplier, int decimals, double *out) {
    scale(src, n, multiplier, decimals, reinterpret_cast<char *>(out), sizeof(double));
}

} // namespace kx::scaling
