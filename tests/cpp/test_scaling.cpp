// The vector kernels of the scaling give the scalar loop's results bit for bit,
// tails and awkward values included.
#include "common/scaling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace sc = kx::scaling;

namespace {

// Builds the shared double inputs: signed zeros, ties such as 0.5 and 2.5, infinities, a NaN and
// values around 2^52, from where doubles have no fraction bits left. Some literals round when
// parsed: 9007199254740993.0 is 2^53 + 1 and becomes 9007199254740992.
std::vector<double> awkward_values() {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {0.0,
                             -0.0,
                             5.0,
                             15.0,
                             25.0,
                             -25.0,
                             125.0,
                             -125.0,
                             155.0,
                             -3.0,
                             0.5,
                             -0.5,
                             1.5,
                             2.5,
                             inf,
                             -inf,
                             std::nan(""),
                             4503599627370495.0,
                             4503599627370496.0,
                             4503599627370497.0,
                             9007199254740993.0,
                             -4503599627370497.5,
                             1e300,
                             -1e300,
                             4294967295.0,
                             123456789.0};
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced. The
    // range reaches 2^32 on both sides, just past what 32-bit integers hold.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int64_t> ints(-4294967296LL, 4294967296LL);
    for (int i = 0; i < 4000; ++i)
        v.push_back(static_cast<double>(ints(rng)));
    // values whose scaled form lies on or next to a tie
    for (int k = -200; k < 200; ++k)
        v.push_back(static_cast<double>(k * 50 + 5));
    return v;
}

// Declared without a body, so each input type needs its own specialization below.
template <typename T> std::vector<T> values_of();
template <> std::vector<double> values_of<double>() { return awkward_values(); }
template <> std::vector<int32_t> values_of<int32_t>() {
    std::vector<int32_t> v = {0, 1, -1, 5, -5, 125, -125, INT32_MIN, INT32_MAX, INT32_MIN + 1};
    std::mt19937 rng(11);
    // The generator yields 32 unsigned bits; the cast maps the upper half to negative numbers, so
    // both signs are covered.
    for (int i = 0; i < 4000; ++i)
        v.push_back(static_cast<int32_t>(rng()));
    return v;
}
// The values on both sides of 2^31 catch a conversion that treats the input as signed: 2147483648
// would come out as -2147483648.
template <> std::vector<uint32_t> values_of<uint32_t>() {
    std::vector<uint32_t> v = {0,           1,           5,           125,        155,
                               2147483647u, 2147483648u, 2147483649u, 4294967295u};
    std::mt19937 rng(13);
    for (int i = 0; i < 4000; ++i)
        v.push_back(static_cast<uint32_t>(rng()));
    return v;
}

template <typename T>
using Kernel = void (*)(const T *, int64_t, double, double, char *, ptrdiff_t);

// Runs the scalar loop and one kernel on the same input and compares bytes, not values. With == a
// NaN would differ from itself and -0.0 would pass for 0.0. A failed ASSERT leaves only this
// function, so the caller goes on to its next kernel.
template <typename T> void expect_same_bits(Kernel<T> kernel, const char *name) {
    const std::vector<T> values = values_of<T>();
    // The extremes matter: 1e300 times 1e12 overflows to infinity, while 1e-12 shrinks small
    // inputs until they round to zero.
    for (double m : {0.0001, 1.0, 0.37, 1e-12, 1e12}) {
        for (int d = 1; d <= 15; ++d) {
            const double f = sc::power_of_ten(d);
            // short lengths (vector bodies and scalar tails), then all values
            for (size_t len : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(7),
                               size_t(9), values.size()}) {
                // contiguous, and into record fields 24 bytes apart at an odd offset
                std::vector<double> want(len), got(len);
                // The last field ends at byte 1 + (len - 1) * 24 + 8, inside the buffer. Starting
                // at offset 1 leaves the doubles unaligned, so a kernel that needs aligned stores
                // would fail here.
                std::vector<char> rec(len * 24 + 1);
                sc::detail::round_scalar(values.data(), int64_t(len), m, f,
                                         reinterpret_cast<char *>(want.data()), 8);
                kernel(values.data(), int64_t(len), m, f, reinterpret_cast<char *>(got.data()), 8);
                kernel(values.data(), int64_t(len), m, f, rec.data() + 1, 24);
                for (size_t i = 0; i < len; ++i) {
                    ASSERT_EQ(0, std::memcmp(&want[i], rec.data() + 1 + i * 24, sizeof(double)))
                        << name << " (record): value " << values[i];
                    ASSERT_EQ(0, std::memcmp(&want[i], &got[i], sizeof(double)))
                        << name << ": value " << values[i] << " times " << m << " to " << d
                        << " decimals: " << got[i] << " instead of " << want[i];
                }
            }
        }
    }
}

template <typename T> void expect_kernels_match(const char *type) {
#if defined(__x86_64__)
    // SSE2 belongs to every x86-64 processor, so it runs unconditionally. AVX2 is asked for at run
    // time, since its instructions would crash a processor without them. On other architectures
    // nothing is compared.
    expect_same_bits<T>(sc::detail::round_sse2<T>, (std::string("sse2 ") + type).c_str());
    if (__builtin_cpu_supports("avx2"))
        expect_same_bits<T>(sc::detail::round_avx2<T>, (std::string("avx2 ") + type).c_str());
#else
    (void)type;
#endif
}

} // namespace

// In the default rounding mode std::rint sends ties to the even neighbour: 0.5 gives 0, 2.5 gives
// 2. The byte comparison also checks that -0.5 gives -0.0; for NaN only NaN-ness counts, not its
// bits.
TEST(Scaling, RoundEvenIsRint) {
    for (double y : awkward_values()) {
        const double want = std::rint(y), got = sc::round_even(y);
        if (std::isnan(y))
            EXPECT_TRUE(std::isnan(got));
        else
            EXPECT_EQ(0, std::memcmp(&want, &got, sizeof(double))) << y;
    }
}

// The scalar loop is the reference: round_even is rint, tested above, and the
// operations are numpy's (the Python tests compare with numpy itself).
TEST(Scaling, VectorKernelsMatchScalarOnDoubles) { expect_kernels_match<double>("double"); }
TEST(Scaling, VectorKernelsMatchScalarOnInt32) { expect_kernels_match<int32_t>("int32"); }
TEST(Scaling, VectorKernelsMatchScalarOnUInt32) { expect_kernels_match<uint32_t>("uint32"); }

TEST(Scaling, BlocksAndStridedRecords) {
    // lengths around the block size, through both entry points
    for (int64_t n :
         {int64_t(0), int64_t(1), sc::kBlock - 1, sc::kBlock, sc::kBlock + 3, int64_t(2000)}) {
        std::vector<uint32_t> src(static_cast<size_t>(n));
        // The product is computed in 64 bits and cut to its low 32, which scatters the values over
        // the whole range: i = 2 gives 5308871522 - 4294967296 = 1013904226.
        for (int64_t i = 0; i < n; ++i)
            src[size_t(i)] = static_cast<uint32_t>(i * 2654435761u);
        std::vector<double> flat(static_cast<size_t>(n));
        sc::scale(src.data(), n, 0.0001, 2, flat.data());
        // A stride of 13 is no multiple of 8, so the alignment of the fields changes from record
        // to record: they start at bytes 1, 14, 27 and so on.
        std::vector<char> rec(static_cast<size_t>(n) * 13 + 8);
        sc::scale(src.data(), n, 0.0001, 2, rec.data() + 1, 13);
        for (int64_t i = 0; i < n; ++i) {
            // Multiplies in two steps, then rounds and divides, since another order could change
            // the last bit. For i = 1, 2654435761 becomes about 26544357.61, rounds to 26544358
            // and gives 265443.58.
            double want = static_cast<double>(src[size_t(i)]) * 0.0001 * 100.0;
            want = sc::round_even(want) / 100.0;
            double got;
            std::memcpy(&got, rec.data() + 1 + i * 13, sizeof got);
            ASSERT_EQ(want, flat[size_t(i)]) << i;
            ASSERT_EQ(want, got) << i;
        }
    }
}
