// kestrix.utils.risk: the return and risk figures of a periodic return series
// against its benchmark. Risk is made once per run and read off the hot path,
// so it is a pybind11 class.
//
// The figures are read over the caller's buffers (a float64 array of any
// stride is used in place; other inputs are converted once) and never written.
// Every sum reproduces numpy's float64 reduction order: pairwise with 8-wide
// leaves of at most 128 terms, inside chunks of 8192 elements (numpy's ufunc
// buffer) that are added in turn from 0.0. So a figure built from the same
// element-wise terms comes out bit for bit as numpy computes it, while each
// figure group needs one pass over the data instead of numpy's temporaries.
#include "common/capi.h"
#include "common/pyclass.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// log1p and exp over blocks, through glibc's vector math library at the widest
// width the processor has, so the transcendental parts cost what numpy's
// SIMD loops cost. Every element goes through the same routine (a short tail
// is padded), so a value never depends on where it sits in the series.

enum class Fn { log1p, exp };

#if defined(__x86_64__)
extern "C" {
__m128d _ZGVbN2v_log1p(__m128d);
__m128d _ZGVbN2v_exp(__m128d);
}

// The wide variants carry their target on each function (not templates: an
// instantiation made elsewhere would not inherit it) and run only when
// vector_level() found the instructions.
#define KX_AVX2 __attribute__((target("avx2,fma")))
#define KX_AVX512 __attribute__((target("avx512f,avx512dq")))
extern "C" {
KX_AVX2 __m256d _ZGVdN4v_log1p(__m256d);
KX_AVX2 __m256d _ZGVdN4v_exp(__m256d);
KX_AVX512 __m512d _ZGVeN8v_log1p(__m512d);
KX_AVX512 __m512d _ZGVeN8v_exp(__m512d);
}

KX_AVX2 __m256d call_avx2(Fn fn, __m256d v) {
    return fn == Fn::log1p ? _ZGVdN4v_log1p(v) : _ZGVdN4v_exp(v);
}
KX_AVX2 void apply_avx2(Fn fn, const double *in, double *out, ssize_t m) {
    ssize_t i = 0;
    for (; i + 4 <= m; i += 4)
        _mm256_storeu_pd(out + i, call_avx2(fn, _mm256_loadu_pd(in + i)));
    if (i < m) {
        alignas(32) double t[4] = {0.0, 0.0, 0.0, 0.0};
        std::copy(in + i, in + m, t);
        _mm256_store_pd(t, call_avx2(fn, _mm256_load_pd(t)));
        std::copy(t, t + (m - i), out + i);
    }
}

KX_AVX512 __m512d call_avx512(Fn fn, __m512d v) {
    return fn == Fn::log1p ? _ZGVeN8v_log1p(v) : _ZGVeN8v_exp(v);
}
KX_AVX512 void apply_avx512(Fn fn, const double *in, double *out, ssize_t m) {
    ssize_t i = 0;
    for (; i + 8 <= m; i += 8)
        _mm512_storeu_pd(out + i, call_avx512(fn, _mm512_loadu_pd(in + i)));
    if (i < m) {
        alignas(64) double t[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        std::copy(in + i, in + m, t);
        _mm512_store_pd(t, call_avx512(fn, _mm512_load_pd(t)));
        std::copy(t, t + (m - i), out + i);
    }
}

__m128d call_sse(Fn fn, __m128d v) { return fn == Fn::log1p ? _ZGVbN2v_log1p(v) : _ZGVbN2v_exp(v); }
void apply_sse(Fn fn, const double *in, double *out, ssize_t m) {
    ssize_t i = 0;
    for (; i + 2 <= m; i += 2)
        _mm_storeu_pd(out + i, call_sse(fn, _mm_loadu_pd(in + i)));
    if (i < m) {
        alignas(16) double t[2] = {in[i], 0.0};
        _mm_store_pd(t, call_sse(fn, _mm_load_pd(t)));
        out[i] = t[0];
    }
}

int vector_level() {
    static const int level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"))
            return 2;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return 1;
        return 0;
    }();
    return level;
}

// out[i] = F(in[i]) for i < m; in and out may be the same buffer.
template <Fn F> void apply(const double *in, double *out, ssize_t m) {
    switch (vector_level()) {
    case 2:
        return apply_avx512(F, in, out, m);
    case 1:
        return apply_avx2(F, in, out, m);
    default:
        return apply_sse(F, in, out, m);
    }
}

// out[j] = square(d[j] > 0 ? 0.0 : d[j]): gains count as 0.0, a NaN stays NaN.
// Written with a mask, as the compiler keeps a branch for a comparison that may
// raise a floating-point flag (and mispredicts on every other return).
void shortfall_squares(const double *d, double *out, ssize_t m) {
    const __m128d zero = _mm_setzero_pd();
    ssize_t j = 0;
    for (; j + 2 <= m; j += 2) {
        __m128d v = _mm_loadu_pd(d + j);
        __m128d low = _mm_andnot_pd(_mm_cmpgt_pd(v, zero), v);
        _mm_storeu_pd(out + j, _mm_mul_pd(low, low));
    }
    for (; j < m; ++j) {
        double low = d[j] > 0 ? 0.0 : d[j];
        out[j] = low * low;
    }
}
#else
template <Fn F> void apply(const double *in, double *out, ssize_t m) {
    for (ssize_t i = 0; i < m; ++i)
        out[i] = F == Fn::log1p ? std::log1p(in[i]) : std::exp(in[i]);
}

void shortfall_squares(const double *d, double *out, ssize_t m) {
    for (ssize_t j = 0; j < m; ++j) {
        double low = d[j] > 0 ? 0.0 : d[j];
        out[j] = low * low;
    }
}
#endif

// In place over a buffer the caller has just filled.
template <Fn F> void apply_in_place(double *data, ssize_t m) { apply<F>(data, data, m); }

// ---------------------------------------------------------------------------
// numpy's float64 summation order.

constexpr ssize_t kLeaf = 128;   // longest run summed by the 8-accumulator leaf
constexpr ssize_t kChunk = 8192; // a reduction sees its input in chunks this long

double leaf_sum(const double *a, ssize_t n) {
    if (n < 8) {
        double res = 0.0;
        for (ssize_t i = 0; i < n; ++i)
            res += a[i];
        return res;
    }
    double r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3], r4 = a[4], r5 = a[5], r6 = a[6], r7 = a[7];
    ssize_t i = 8;
    for (; i < n - (n % 8); i += 8) {
        r0 += a[i + 0];
        r1 += a[i + 1];
        r2 += a[i + 2];
        r3 += a[i + 3];
        r4 += a[i + 4];
        r5 += a[i + 5];
        r6 += a[i + 6];
        r7 += a[i + 7];
    }
    double res = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7));
    for (; i < n; ++i)
        res += a[i];
    return res;
}

// A term source fills rows[k][j] with term k of element lo + j, for j < m <= kLeaf.
using Rows = double[][kLeaf];

template <int K, typename Terms>
void pairwise(ssize_t lo, ssize_t n, const Terms &terms, double *out) {
    if (n <= kLeaf) {
        alignas(64) double rows[K][kLeaf];
        terms(lo, n, rows);
        for (int k = 0; k < K; ++k)
            out[k] = leaf_sum(rows[k], n);
        return;
    }
    ssize_t half = n / 2;
    half -= half % 8;
    double left[K], right[K];
    pairwise<K>(lo, half, terms, left);
    pairwise<K>(lo + half, n - half, terms, right);
    for (int k = 0; k < K; ++k)
        out[k] = left[k] + right[k];
}

// K sums over n elements at once, each as numpy's sum of that term's array.
template <int K, typename Terms> std::array<double, K> sums(ssize_t n, const Terms &terms) {
    std::array<double, K> total{};
    for (ssize_t lo = 0; lo < n; lo += kChunk) {
        double part[K];
        pairwise<K>(lo, std::min(kChunk, n - lo), terms, part);
        for (int k = 0; k < K; ++k)
            total[k] += part[k];
    }
    return total;
}

// ---------------------------------------------------------------------------
// Element access: contiguous data gets its own instantiation so the term loops
// vectorise; any other stride is read in place.

struct Contig {
    const double *p;
    double operator[](ssize_t i) const { return p[i]; }
    // out[j] = F(element lo + j) for j < m.
    template <Fn F> void transform(ssize_t lo, ssize_t m, double *out) const {
        apply<F>(p + lo, out, m);
    }
};

struct Strided {
    const double *p;
    ssize_t step;
    double operator[](ssize_t i) const { return p[i * step]; }
    template <Fn F> void transform(ssize_t lo, ssize_t m, double *out) const {
        if (m <= 0)
            return;
        for (ssize_t j = 0; j < m; ++j)
            out[j] = p[(lo + j) * step];
        apply_in_place<F>(out, m);
    }
};

// One input series: the float64 array read (the caller's own when it is one),
// its first element, its step in elements and its length.
struct Series {
    py::object array;
    const double *data = nullptr;
    ssize_t step = 1;
    ssize_t n = 0;

    static Series of(py::handle value, const char *name) {
        using api = py::detail::npy_api;
        Series s;
        // Safe casts only (integers, booleans); a float64 array comes back as itself.
        py::array view = py::array_t<double, 0>(py::reinterpret_borrow<py::object>(value));
        if (view.ndim() != 1)
            kx::raise(PyExc_ValueError, std::string(name) + " must be one-dimensional");
        bool aligned = (view.flags() & api::NPY_ARRAY_ALIGNED_) &&
                       view.strides(0) % static_cast<ssize_t>(sizeof(double)) == 0;
        if (!aligned)
            view = view.attr("copy")();
        s.n = view.shape(0);
        s.step = view.strides(0) / static_cast<ssize_t>(sizeof(double));
        s.data = static_cast<const double *>(view.data());
        s.array = std::move(view);
        return s;
    }
};

template <typename F> auto visit(const Series &a, F &&f) {
    if (a.step == 1)
        return f(Contig{a.data});
    return f(Strided{a.data, a.step});
}

template <typename F> auto visit(const Series &a, const Series &b, F &&f) {
    if (a.step == 1 && b.step == 1)
        return f(Contig{a.data}, Contig{b.data});
    return f(Strided{a.data, a.step}, Strided{b.data, b.step});
}

// ---------------------------------------------------------------------------
// The passes over the data.

// sum(log1p(r)) and sum(log1p(b)).
std::array<double, 2> log_return_sums(const Series &r, const Series &b) {
    return visit(r, b, [&](auto rs, auto bs) {
        return sums<2>(r.n, [&](ssize_t lo, ssize_t m, Rows rows) {
            rs.template transform<Fn::log1p>(lo, m, rows[0]);
            bs.template transform<Fn::log1p>(lo, m, rows[1]);
        });
    });
}

// The plain sums: r, b, the active returns r - b, the excess returns r - rf,
// and the squared shortfalls below the benchmark.
enum { kSumR, kSumB, kSumActive, kSumExcess, kSumShortfall };
std::array<double, 5> first_sums(const Series &r, const Series &b, double rf) {
    return visit(r, b, [&](auto rs, auto bs) {
        return sums<5>(r.n, [&](ssize_t lo, ssize_t m, Rows rows) {
            for (ssize_t j = 0; j < m; ++j) {
                double x = rs[lo + j], y = bs[lo + j];
                rows[kSumR][j] = x;
                rows[kSumB][j] = y;
                rows[kSumActive][j] = x - y;
                rows[kSumExcess][j] = x - rf;
            }
            shortfall_squares(rows[kSumActive], rows[kSumShortfall], m);
        });
    });
}

// The sums of squared (and crossed) deviations from the means.
enum { kDevRR, kDevRB, kDevBB, kDevActive, kDevExcess };
std::array<double, 5> deviation_sums(const Series &r, const Series &b, double rf, double mean_r,
                                     double mean_b, double mean_active, double mean_excess) {
    return visit(r, b, [&](auto rs, auto bs) {
        return sums<5>(r.n, [&](ssize_t lo, ssize_t m, Rows rows) {
            for (ssize_t j = 0; j < m; ++j) {
                double x = rs[lo + j], y = bs[lo + j];
                double dr = x - mean_r, db = y - mean_b;
                double da = (x - y) - mean_active, dx = (x - rf) - mean_excess;
                rows[kDevRR][j] = dr * dr;
                rows[kDevRB][j] = dr * db;
                rows[kDevBB][j] = db * db;
                rows[kDevActive][j] = da * da;
                rows[kDevExcess][j] = dx * dx;
            }
        });
    });
}

// sum((r - rf) - beta * (b - rf)).
double jensen_sum(const Series &r, const Series &b, double rf, double beta) {
    return visit(r, b, [&](auto rs, auto bs) {
        return sums<1>(r.n, [&](ssize_t lo, ssize_t m, Rows rows) {
            for (ssize_t j = 0; j < m; ++j)
                rows[0][j] = (rs[lo + j] - rf) - beta * (bs[lo + j] - rf);
        })[0];
    });
}

// |min((v - peak) / peak)| over v = exp(cumsum(log1p(r))) and its running peak,
// with numpy's NaN propagation in the running maximum and the minimum.
double max_drawdown_of(const Series &r) {
    return visit(r, [&](auto rs) {
        constexpr ssize_t kBlock = 256;
        alignas(64) double value[kBlock];
        double cum = -0.0; // the additive identity: the first sum is the first term itself
        double peak = -std::numeric_limits<double>::infinity();
        double worst = std::numeric_limits<double>::infinity();
        for (ssize_t lo = 0; lo < r.n; lo += kBlock) {
            ssize_t m = std::min(kBlock, r.n - lo);
            rs.template transform<Fn::log1p>(lo, m, value);
            for (ssize_t j = 0; j < m; ++j) {
                cum += value[j];
                value[j] = cum;
            }
            apply_in_place<Fn::exp>(value, m);
            for (ssize_t j = 0; j < m; ++j) {
                double v = value[j];
                if (!(peak >= v || std::isnan(peak)))
                    peak = v;
                double fall = (v - peak) / peak;
                if (!(worst <= fall || std::isnan(worst)))
                    worst = fall;
            }
        }
        return std::fabs(worst);
    });
}

// ---------------------------------------------------------------------------

double to_double(py::handle value) {
    double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    return x;
}

py::object annual_factor(py::object period) {
    py::object table = kx::host(KX_MODULE_PATH, "ANNUALIZATION_FACTORS");
    PyObject *found = PyObject_GetItem(table.ptr(), period.ptr());
    if (found)
        return kx::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError))
        throw py::error_already_set();
    PyErr_Clear();
    py::str text = py::str("period cannot be {}, possible values: {}")
                       .format(period, py::str(", ").attr("join")(table));
    kx::raise(PyExc_ValueError, text);
}

// `raise AssertionError`, whatever the interpreter's flags.
[[noreturn]] void throw_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

using Cache = std::optional<double>;

py::object cached(const Cache &c) {
    return c ? py::object(py::float_(*c)) : py::object(py::none());
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

class Risk {
  public:
    Risk(py::object daily_returns, py::object benchmark_daily_returns, py::object risk_free_rate,
         py::object days, py::object period) {
        // Checked always, whatever the interpreter's flags: a length-1 benchmark
        // would otherwise broadcast into wrong beta, alpha and tracking error.
        if (py::len(daily_returns) != py::len(benchmark_daily_returns))
            throw_assertion();
        portfolio_ = daily_returns;
        benchmark_ = benchmark_daily_returns;
        risk_free_rate_ = risk_free_rate;
        factor_obj_ = annual_factor(period);
        f_ = to_double(factor_obj_);
        py::object daily_rf =
            kx::steal(PyNumber_TrueDivide(risk_free_rate.ptr(), factor_obj_.ptr()));
        rf_ = to_double(daily_rf);

        r_ = Series::of(portfolio_, "daily_returns");
        b_ = Series::of(benchmark_, "benchmark_daily_returns");
        // The sums walk both arrays over one length: an input whose len()
        // differs from what numpy read must not send them past either end.
        if (r_.n != b_.n)
            throw_assertion();
        auto logs = log_return_sums(r_, b_);
        return_ = std::expm1(logs[0]);
        benchmark_return_ = std::expm1(logs[1]);

        py::object span = kx::steal(PyNumber_TrueDivide(py::int_(365).ptr(), days.ptr()));
        double years = to_double(span);
        annual_return_ = std::pow(1 + return_, years) - 1;
        benchmark_annual_return_ = std::pow(1 + benchmark_return_, years) - 1;
    }

    double return_rate() const { return return_; }
    double annual_return() const { return annual_return_; }
    double benchmark_return() const { return benchmark_return_; }
    double benchmark_annual_return() const { return benchmark_annual_return_; }

    double alpha() {
        if (alpha_)
            return *alpha_;
        if (length("alpha") < 2) {
            alpha_ = kNaN;
            beta_ = kNaN;
            return kNaN;
        }
        double b = beta();
        alpha_ = jensen_sum(series(r_, "alpha"), series(b_, "alpha"), rf_, b) / n() * f_;
        return *alpha_;
    }

    double beta() {
        if (beta_)
            return *beta_;
        if (length("beta") < 2) {
            beta_ = kNaN;
            return kNaN;
        }
        // The covariance matrix scales both entries by 1 / (n - 1) before the ratio.
        const auto &dev = deviations("beta");
        double scale = 1.0 / (n() - 1);
        beta_ = (dev[kDevRB] * scale) / (dev[kDevBB] * scale);
        return *beta_;
    }

    double avg_excess_return() {
        if (!avg_excess_return_) {
            series(r_, "avg_excess_return");
            avg_excess_return_ = first("avg_excess_return")[kSumExcess] / n();
        }
        return *avg_excess_return_;
    }

    // A figure that one computation fills together with its pair.
    double paired(Cache &cache, void (Risk::*calc)()) {
        if (!cache)
            (this->*calc)();
        return *cache;
    }

    double max_drawdown() {
        if (!max_drawdown_)
            max_drawdown_ =
                length("max_drawdown") == 0 ? kNaN : max_drawdown_of(series(r_, "max_drawdown"));
        return *max_drawdown_;
    }

    double information_ratio() {
        if (information_ratio_)
            return *information_ratio_;
        if (length("information_ratio") < 2) {
            information_ratio_ = kNaN;
        } else {
            double te = paired(tracking_error_, &Risk::calc_tracking_error);
            information_ratio_ = te == 0 ? kNaN : std::sqrt(f_) * *avg_tracking_return_ / te;
        }
        return *information_ratio_;
    }

    double sharpe() {
        if (sharpe_)
            return *sharpe_;
        if (paired(volatility_, &Risk::calc_volatility) == 0) {
            sharpe_ = kNaN;
            return kNaN;
        }
        double excess = avg_excess_return();
        double spread = std::sqrt((1.0 / (n() - 1)) * deviations("sharpe")[kDevExcess]);
        sharpe_ = std::sqrt(f_) * excess / spread;
        return *sharpe_;
    }

    double sortino() {
        if (sortino_)
            return *sortino_;
        if (paired(downside_risk_, &Risk::calc_downside_risk) == 0)
            sortino_ = kNaN;
        else
            sortino_ =
                f_ * avg_excess_return() / paired(annual_downside_risk_, &Risk::calc_downside_risk);
        return *sortino_;
    }

    double calmar() {
        if (calmar_)
            return *calmar_;
        double dd = max_drawdown();
        if (dd > 0) {
            double ratio = annual_return_ / dd;
            calmar_ = std::isinf(ratio) ? kNaN : ratio;
        } else {
            calmar_ = kNaN;
        }
        return *calmar_;
    }

    void calc_volatility() {
        if (length("volatility") < 2) {
            volatility_ = 0.0;
            annual_volatility_ = 0.0;
            return;
        }
        volatility_ = std::sqrt(deviations("volatility")[kDevRR] / (n() - 1));
        annual_volatility_ = *volatility_ * std::pow(f_, 0.5);
    }

    void calc_benchmark_volatility() {
        if (length(b_, "benchmark_volatility") < 2) {
            benchmark_volatility_ = 0.0;
            benchmark_annual_volatility_ = 0.0;
            return;
        }
        benchmark_volatility_ = std::sqrt(deviations("benchmark_volatility")[kDevBB] / (n() - 1));
        benchmark_annual_volatility_ = *benchmark_volatility_ * std::pow(f_, 0.5);
    }

    void calc_tracking_error() {
        if (length("tracking_error") < 2) {
            tracking_error_ = 0.0;
            annual_tracking_error_ = 0.0;
            return;
        }
        avg_tracking_return_ = first("tracking_error")[kSumActive] / n();
        tracking_error_ = std::sqrt(deviations("tracking_error")[kDevActive] / (n() - 1));
        annual_tracking_error_ = *tracking_error_ * std::pow(f_, 0.5);
    }

    void calc_downside_risk() {
        if (length("downside_risk") < 2) {
            annual_downside_risk_ = 0.0;
            downside_risk_ = 0.0;
            return;
        }
        downside_risk_ = std::pow(first("downside_risk")[kSumShortfall] / (n() - 1), 0.5);
        annual_downside_risk_ = *downside_risk_ * std::pow(f_, 0.5);
    }

    py::dict all() {
        py::dict figures;
        figures["return"] = return_rate();
        figures["annual_return"] = annual_return();
        figures["benchmark_return"] = benchmark_return();
        figures["benchmark_annual_return"] = benchmark_annual_return();
        figures["alpha"] = alpha();
        figures["beta"] = beta();
        figures["sharpe"] = sharpe();
        figures["max_drawdown"] = max_drawdown();
        figures["volatility"] = paired(volatility_, &Risk::calc_volatility);
        figures["annual_volatility"] = paired(annual_volatility_, &Risk::calc_volatility);
        figures["information_ratio"] = information_ratio();
        figures["downside_risk"] = paired(downside_risk_, &Risk::calc_downside_risk);
        figures["sortino"] = sortino();
        figures["tracking_error"] = paired(tracking_error_, &Risk::calc_tracking_error);
        figures["calmar"] = calmar();
        // Drop the series (and the sums over them) so their memory can go.
        portfolio_ = py::none();
        benchmark_ = py::none();
        r_ = Series();
        b_ = Series();
        first_.reset();
        deviations_.reset();
        return figures;
    }

    // Fields, read-only.
    py::object portfolio() const { return portfolio_; }
    py::object benchmark() const { return benchmark_; }
    py::object risk_free_rate() const { return risk_free_rate_; }
    py::object factor() const { return factor_obj_; }
    double daily_risk_free_rate() const { return rf_; }
    py::object avg_tracking_return() const {
        if (!avg_tracking_return_)
            kx::raise(PyExc_AttributeError,
                      "'Risk' object has no attribute '_avg_tracking_return'");
        return py::float_(*avg_tracking_return_);
    }

    Cache alpha_, beta_, sharpe_, max_drawdown_, volatility_, annual_volatility_,
        benchmark_volatility_, benchmark_annual_volatility_, information_ratio_, sortino_,
        tracking_error_, annual_tracking_error_, downside_risk_, annual_downside_risk_, calmar_,
        avg_excess_return_;

  private:
    // The series for a computation; once all() released them, figures not yet
    // computed cannot be.
    const Series &series(const Series &s, const char *figure) const {
        if (portfolio_.is_none())
            kx::raise(PyExc_TypeError, std::string("cannot compute ") + figure +
                                           ": all() has released the return series");
        return s;
    }
    ssize_t length(const Series &s, const char *figure) const { return series(s, figure).n; }
    ssize_t length(const char *figure) const { return length(r_, figure); }
    double n() const { return static_cast<double>(r_.n); }

    const std::array<double, 5> &first(const char *figure) {
        if (!first_)
            first_ = first_sums(series(r_, figure), series(b_, figure), rf_);
        return *first_;
    }

    // Deviations from the means numpy's std and cov take (sum / n); the excess
    // returns deviate from the avg_excess_return value (computed alike, without
    // filling its cache: which caches all() fills stays as documented).
    const std::array<double, 5> &deviations(const char *figure) {
        if (!deviations_) {
            const auto &s = first(figure);
            double count = n();
            deviations_ = deviation_sums(r_, b_, rf_, s[kSumR] / count, s[kSumB] / count,
                                         s[kSumActive] / count, s[kSumExcess] / count);
        }
        return *deviations_;
    }

    py::object portfolio_, benchmark_, risk_free_rate_, factor_obj_;
    Series r_, b_;
    double f_ = 0, rf_ = 0;
    double return_ = 0, annual_return_ = 0, benchmark_return_ = 0, benchmark_annual_return_ = 0;
    Cache avg_tracking_return_;
    std::optional<std::array<double, 5>> first_, deviations_;
};

} // namespace

KX_MODULE(m) {
    m.doc() = "Return and risk figures of a periodic return series against its benchmark.";

    m.attr("APPROX_BDAYS_PER_MONTH") = 21;
    m.attr("APPROX_BDAYS_PER_YEAR") = 244;
    m.attr("MONTHS_PER_YEAR") = 12;
    m.attr("WEEKS_PER_YEAR") = 52;
    m.attr("DAILY") = "daily";
    m.attr("WEEKLY") = "weekly";
    m.attr("MONTHLY") = "monthly";
    m.attr("YEARLY") = "yearly";
    py::dict factors;
    factors["daily"] = 244;
    factors["weekly"] = 52;
    factors["monthly"] = 12;
    m.attr("ANNUALIZATION_FACTORS") = factors;

    m.def("_annual_factor", &annual_factor, py::arg("period"),
          "Periods per year of period (a key of ANNUALIZATION_FACTORS); ValueError otherwise.");

    using R = Risk;
    py::class_<R> cls(m, "Risk",
                      "Performance and risk figures of a series of periodic simple returns "
                      "against its benchmark series; figures are computed on first read and "
                      "kept.");
    cls.def(py::init<py::object, py::object, py::object, py::object, py::object>(),
            py::arg("daily_returns"), py::arg("benchmark_daily_returns"), py::arg("risk_free_rate"),
            py::arg("days"), py::arg("period") = "daily");

    auto figure = [&cls](const char *name, double (R::*read)(), const char *doc) {
        cls.def_property_readonly(name, read, doc);
    };
    cls.def_property_readonly("return_rate", &R::return_rate,
                              "Compounded total return of the strategy.");
    cls.def_property_readonly("annual_return", &R::annual_return,
                              "Total return annualised over 365 / days.");
    cls.def_property_readonly("benchmark_return", &R::benchmark_return,
                              "Compounded total return of the benchmark.");
    cls.def_property_readonly("benchmark_annual_return", &R::benchmark_annual_return,
                              "Benchmark total return annualised over 365 / days.");
    figure("alpha", &R::alpha, "Annualised Jensen alpha.");
    figure("beta", &R::beta, "Sample covariance with the benchmark over its variance.");
    figure("avg_excess_return", &R::avg_excess_return,
           "Mean return over the per-period risk-free rate.");
    auto pair = [&cls](const char *name, Cache R::*cache, void (R::*calc)(), const char *doc) {
        cls.def_property_readonly(
            name, [cache, calc](R &self) { return self.paired(self.*cache, calc); }, doc);
    };
    pair("volatility", &R::volatility_, &R::calc_volatility,
         "Sample standard deviation of the returns.");
    pair("annual_volatility", &R::annual_volatility_, &R::calc_volatility,
         "Volatility annualised.");
    pair("benchmark_volatility", &R::benchmark_volatility_, &R::calc_benchmark_volatility,
         "Sample standard deviation of the benchmark returns.");
    pair("benchmark_annual_volatility", &R::benchmark_annual_volatility_,
         &R::calc_benchmark_volatility, "Benchmark volatility annualised.");
    figure("max_drawdown", &R::max_drawdown, "Largest relative fall from a running peak.");
    pair("tracking_error", &R::tracking_error_, &R::calc_tracking_error,
         "Sample standard deviation of the active returns.");
    pair("annual_tracking_error", &R::annual_tracking_error_, &R::calc_tracking_error,
         "Tracking error annualised.");
    figure("information_ratio", &R::information_ratio,
           "Annualised mean active return over the tracking error.");
    figure("sharpe", &R::sharpe, "Annualised Sharpe ratio.");
    pair("downside_risk", &R::downside_risk_, &R::calc_downside_risk,
         "Downside deviation against the benchmark.");
    pair("annual_downside_risk", &R::annual_downside_risk_, &R::calc_downside_risk,
         "Downside risk annualised.");
    figure("sortino", &R::sortino, "Annualised Sortino ratio.");
    figure("calmar", &R::calmar, "Annual return over the maximum drawdown.");

    cls.def("all", &R::all,
            "The 15 headline figures as a new dict; releases both series afterwards.");
    cls.def("_calc_volatility", &R::calc_volatility);
    cls.def("_calc_benchmark_volatility", &R::calc_benchmark_volatility);
    cls.def("_calc_tracking_error", &R::calc_tracking_error);
    cls.def("_calc_downside_risk", &R::calc_downside_risk);
    kx::place_methods(cls);

    cls.def_property_readonly("_portfolio", &R::portfolio);
    cls.def_property_readonly("_benchmark", &R::benchmark);
    cls.def_property_readonly("_risk_free_rate", &R::risk_free_rate);
    cls.def_property_readonly("_annual_factor", &R::factor);
    cls.def_property_readonly("_daily_risk_free_rate", &R::daily_risk_free_rate);
    cls.def_property_readonly("_return", &R::return_rate);
    cls.def_property_readonly("_annual_return", &R::annual_return);
    cls.def_property_readonly("_benchmark_return", &R::benchmark_return);
    cls.def_property_readonly("_benchmark_annual_return", &R::benchmark_annual_return);
    cls.def_property_readonly("_avg_tracking_return", &R::avg_tracking_return);
    auto cache = [&cls](const char *name, Cache R::*member) {
        cls.def_property_readonly(name, [member](const R &self) { return cached(self.*member); });
    };
    cache("_alpha", &R::alpha_);
    cache("_beta", &R::beta_);
    cache("_sharpe", &R::sharpe_);
    cache("_max_drawdown", &R::max_drawdown_);
    cache("_volatility", &R::volatility_);
    cache("_annual_volatility", &R::annual_volatility_);
    cache("_benchmark_volatility", &R::benchmark_volatility_);
    cache("_benchmark_annual_volatility", &R::benchmark_annual_volatility_);
    cache("_information_ratio", &R::information_ratio_);
    cache("_sortino", &R::sortino_);
    cache("_tracking_error", &R::tracking_error_);
    cache("_annual_tracking_error", &R::annual_tracking_error_);
    cache("_downside_risk", &R::downside_risk_);
    cache("_annual_downside_risk", &R::annual_downside_risk_);
    cache("_calmar", &R::calmar_);
    cache("_avg_excess_return", &R::avg_excess_return_);
}
