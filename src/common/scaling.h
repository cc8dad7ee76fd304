// Scaling of stored integers into the values strategies see: multiply by a
// double, then round to a number of decimals the way numpy's round does it
// (times 10**d, nearest integer with ties to even, divided by 10**d). Shared by
// the converter and the day bar store's fill loop, which must agree bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
// whole already); branch-free, so a loop of it vectorises, and copysign keeps
// rint's negative zero.
inline double round_even(double y) {
    constexpr double two52 = 4503599627370496.0;
    const double a = std::fabs(y);
    const double r = (a + two52) - two52;
    return std::copysign(a < two52 ? r : a, y);
}

// out[i] := round(double(src[i]) * multiplier, decimals), contiguous; decimals
// 0 means no rounding.
template <typename T>
void scale(const T *src, int64_t n, double multiplier, int decimals, double *out) {
    if (decimals > 0) {
        const double f = power_of_ten(decimals);
        for (int64_t i = 0; i < n; ++i)
            out[i] = round_even(static_cast<double>(src[i]) * multiplier * f) / f;
    } else {
        for (int64_t i = 0; i < n; ++i)
            out[i] = static_cast<double>(src[i]) * multiplier;
    }
}

// The same into the double at dst + i * stride (bytes; record fields need not
// be aligned), through `tmp` (n doubles) so the arithmetic stays contiguous.
template <typename T>
void scale(const T *src, int64_t n, double multiplier, int decimals, char *dst, ptrdiff_t stride,
           double *tmp) {
    scale(src, n, multiplier, decimals, tmp);
    for (int64_t i = 0; i < n; ++i)
        std::memcpy(dst + i * stride, tmp + i, sizeof(double));
}

} // namespace kx::scaling
