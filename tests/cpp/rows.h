// Row values that encode their own row number, so a read from the wrong offset,
// chunk or column shows at once.
#pragma once

#include "bcolz/bcolz.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kx::bcolz::testing {

// The bytes of rows [first, first + n) of a column of type t; `salt` tells columns apart.
inline std::string encode_rows(const DType &t, int64_t first, int64_t n, int salt = 0) {
    std::string out(static_cast<size_t>(n) * t.itemsize, '\0');
    for (int64_t k = 0; k < n; ++k) {
        const int64_t r = first + k;
        const int64_t v = r * 7 + 3 + salt * 1000003;
        char *p = out.data() + k * t.itemsize;
        auto put = [&](auto x) { std::memcpy(p, &x, sizeof x); };
        switch (t.kind) {
        case Kind::Bool:
            put(static_cast<uint8_t>(r % 3 == 0));
            break;
        case Kind::Int8:
            put(static_cast<int8_t>(v));
            break;
        case Kind::UInt8:
            put(static_cast<uint8_t>(v));
            break;
        case Kind::Int16:
            put(static_cast<int16_t>(-v));
            break;
        case Kind::UInt16:
            put(static_cast<uint16_t>(v));
            break;
        case Kind::Int32:
            put(static_cast<int32_t>(-v));
            break;
        case Kind::UInt32:
            put(static_cast<uint32_t>(v));
            break;
        case Kind::Int64:
            put(static_cast<int64_t>(-v * 1000000007LL));
            break;
        case Kind::UInt64:
            put(static_cast<uint64_t>(v) * 1000000007ULL);
            break;
        case Kind::Float32:
            put(static_cast<float>(v) + 0.25f);
            break;
        case Kind::Float64:
            put(static_cast<double>(v) / 16.0);
            break;
        case Kind::Bytes: {
            char text[32];
            int len = std::snprintf(text, sizeof text, "r%lld", static_cast<long long>(r));
            std::memcpy(p, text, std::min<size_t>(static_cast<size_t>(len), t.itemsize));
            break; // the rest stays NUL-padded, as numpy pads bytes
        }
        }
    }
    return out;
}

} // namespace kx::bcolz::testing
