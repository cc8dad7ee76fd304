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

// Nearest integer, ties to even, as rint under the default rounding mode; the
// magic-number form stays inline (no libm call per element). copysign keeps
// rint's negative zero.
inline double round_even(double y) {
    constexpr double magic = 6755399441055744.0; // 1.5 * 2**52
    if (std::fabs(y) < 2251799813685248.0)      // 2**51: below it the sum is exact
        return std::copysign((y + magic) - magic, y);
    return std::nearbyint(y);
}

// The double at dst + i * stride (bytes; record fields need not be aligned)
// := round(double(src[i]) * multiplier, decimals); decimals 0 means no rounding.
template <typename T>
void scale(const T *src, int64_t n, double multiplier, int decimals, char *dst,
           ptrdiff_t stride = sizeof(double)) {
    if (decimals > 0) {
        const double f = power_of_ten(decimals);
        for (int64_t i = 0; i < n; ++i) {
            double v = round_even(static_cast<double>(src[i]) * multiplier * f) / f;
            std::memcpy(dst + i * stride, &v, sizeof v);
        }
    } else {
        for (int64_t i = 0; i < n; ++i) {
            double v = static_cast<double>(src[i]) * multiplier;
            std::memcpy(dst + i * stride, &v, sizeof v);
        }
    }
}

} // namespace kx::scaling
