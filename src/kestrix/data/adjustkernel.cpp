// Price adjustment over decoded ex-cum factors (see adjustkernel.h).
#include "kestrix/data/adjustkernel.h"

#include <algorithm>

namespace nd = kx::nd;

namespace kx::adjust {

namespace {

// f(T()) for the C++ type of an integer column.
template <typename F> void visit_int(nd::Num num, F &&f) {
    using N = nd::Num;
    switch (num) {
    case N::U64:
        return f(uint64_t());
    case N::I64:
        return f(int64_t());
    case N::U32:
        return f(uint32_t());
    case N::I32:
        return f(int32_t());
    default:
        return f(nullptr); // any other kind, read element by element
    }
}

int64_t as_key(uint64_t v) {
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}
template <typename T> int64_t as_key(T v) { return static_cast<int64_t>(v); }

// The float64 fields of a contiguous copy that C++ scales, as offsets in a
// record: those times the bar's scale, and those times its reciprocal.
struct RowPlan {
    std::vector<Py_ssize_t> times, divided;
};

// The scale of every bar: its factor over the base, and the reciprocal of
// that for volumes, computed once per factor row from the same operands numpy
// divides per bar, so the results are the same to the last bit. Bars are kept
// as runs that share one factor row.
struct Scale {
    struct Run {
        Py_ssize_t lo, hi; // bars [lo, hi)
        size_t k;          // after k start dates
    };
    std::vector<double> by_row, inverse_by_row; // [k]
    std::vector<Run> runs;
    Py_ssize_t n = 0;
    std::vector<double> bar, bar_inverse; // per bar, made when asked for
    RowPlan plan;                         // the fields of a copy scaled row by row

    Py_ssize_t size() const { return n; }
    // f(lo, hi, scale, reciprocal) for every run.
    template <typename F> void each(F &&f) const {
        for (const Run &r : runs)
            f(r.lo, r.hi, by_row[r.k], inverse_by_row[r.k]);
    }
    // Every bar's scale (or reciprocal) in one array.
    const double *per_bar(bool divide) {
        std::vector<double> &out = divide ? bar_inverse : bar;
        if (static_cast<Py_ssize_t>(out.size()) != n) {
            out.resize(static_cast<size_t>(n));
            each([&](Py_ssize_t lo, Py_ssize_t hi, double f, double g) {
                std::fill(out.begin() + lo, out.begin() + hi, divide ? g : f);
            });
        }
        return out.data();
    }
};

void add_run(Scale &scale, Py_ssize_t lo, Py_ssize_t hi, size_t k) {
    if (hi <= lo)
        return;
    if (!scale.runs.empty() && scale.runs.back().k == k && scale.runs.back().hi == lo)
        scale.runs.back().hi = hi;
    else
        scale.runs.push_back({lo, hi, k});
}

// The runs of bars by factor row. Ascending datetimes (the bar arrays' order)
// split at each start date by binary search; any other order is walked bar by
// bar, each bar searched afresh, which gives the same rows.
template <typename Read>
void split(Py_ssize_t n, Read read, const std::vector<int64_t> &starts, Scale &scale) {
    bool ascending = true;
    for (Py_ssize_t i = 1; i < n && ascending; ++i)
        ascending = read(i - 1) <= read(i);
    const size_t m = starts.size();
    auto row_of = [&](int64_t d) {
        return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), d) -
                                   starts.begin());
    };
    if (!ascending) {
        for (Py_ssize_t i = 0; i < n; ++i)
            add_run(scale, i, i + 1, row_of(read(i)));
        return;
    }
    // the first bar dated on or after `key`
    auto first_from = [&](int64_t key, Py_ssize_t lo) {
        Py_ssize_t hi = n;
        while (lo < hi) {
            const Py_ssize_t mid = lo + (hi - lo) / 2;
            if (read(mid) < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    size_t k = row_of(read(0));
    const size_t last = row_of(read(n - 1));
    Py_ssize_t lo = 0;
    for (; k < last && k < m; ++k) {
        const Py_ssize_t hi = first_from(starts[k], lo);
        add_run(scale, lo, hi, k);
        lo = hi;
    }
    add_run(scale, lo, n, last);
}

void per_bar(const nd::Column &dts, const Factors &f, double base, Scale &scale) {
    const size_t m = f.starts.size();
    scale.by_row.resize(m + 1);
    scale.inverse_by_row.resize(m + 1);
    scale.runs.clear();
    scale.bar.clear();
    scale.bar_inverse.clear();
    scale.n = dts.n;
    visit_int(dts.num, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, std::nullptr_t>)
            split(
                dts.n, [&](Py_ssize_t i) { return dts.int_at(i); }, f.starts, scale);
        else
            split(
                dts.n, [&](Py_ssize_t i) { return as_key(nd::load<T>(dts.at(i))); }, f.starts,
                scale);
    });
    // the rows the bars fall in (usually one or two of them)
    for (const Scale::Run &r : scale.runs) {
        scale.by_row[r.k] = (r.k == 0 ? 1.0 : f.values[r.k - 1]) / base;
        scale.inverse_by_row[r.k] = 1.0 / scale.by_row[r.k];
    }
}

PyObject *float64_descr() { return nd::api().PyArray_DescrFromType_(12 /* NPY_DOUBLE */); }

PyObject *new_float64(Py_ssize_t n) {
    Ref d(float64_descr());
    return d ? nd::new_rows(d.get(), n) : nullptr;
}

// The bars' scales (or their reciprocals) as a float64 array, for the fields
// numpy itself must scale.
PyObject *as_array(Scale &scale, bool divide) {
    Ref out(new_float64(scale.size()));
    if (out && scale.size())
        std::memcpy(nd::array(out.get())->data, scale.per_bar(divide),
                    static_cast<size_t>(scale.size()) * sizeof(double));
    return out.release();
}

// column * scale (or times the reciprocal, with `divide`) as a new float64
// array, where C++ reads the column's kind; else numpy computes it (and raises
// for a kind it cannot multiply).
PyObject *scaled_column(nd::Window &bars, PyObject *name, Scale &scale, bool divide) {
    nd::Column col;
    if (!bars.column(name, col))
        return nullptr;
    if (!nd::is_number(col.num) || col.n != scale.size()) {
        Ref values(col.owner ? col.owner.give() : bars.select(name));
        Ref s(values ? as_array(scale, divide) : nullptr);
        return s ? PyNumber_Multiply(values.get(), s.get()) : nullptr;
    }
    Ref out(new_float64(col.n));
    if (!out)
        return nullptr;
    double *dst = reinterpret_cast<double *>(nd::array(out.get())->data);
    const bool f64 = col.num == nd::Num::F64;
    scale.each([&](Py_ssize_t lo, Py_ssize_t hi, double f, double g) {
        const double m = divide ? g : f;
        if (f64)
            for (Py_ssize_t i = lo; i < hi; ++i)
                dst[i] = nd::load<double>(col.at(i)) * m;
        else
            for (Py_ssize_t i = lo; i < hi; ++i)
                dst[i] = col.float_at(i) * m;
    });
    return out.release();
}

template <typename T> void scale_floats(char *p, Py_ssize_t n, Py_ssize_t stride, const double *f) {
    for (Py_ssize_t i = 0; i < n; ++i, p += stride) {
        const T v = static_cast<T>(static_cast<double>(nd::load<T>(p)) * f[i]);
        std::memcpy(p, &v, sizeof v);
    }
}

inline void times(char *rec, const Py_ssize_t *offsets, int n, double m) {
    for (int j = 0; j < n; ++j) {
        char *q = rec + offsets[j];
        const double v = nd::load<double>(q) * m;
        std::memcpy(q, &v, sizeof v);
    }
}

// Row by row, every planned field of a record while it sits in the cache
// (field by field, the strided passes cost several times more); the usual
// counts of price fields are unrolled.
template <int N>
void scale_rows_n(char *base, Py_ssize_t size, const RowPlan &plan, const Scale &scale) {
    Py_ssize_t offsets[N > 0 ? N : 1];
    for (int j = 0; j < N; ++j)
        offsets[j] = plan.times[static_cast<size_t>(j)];
    const Py_ssize_t *by = N > 0 ? offsets : plan.times.data();
    const int count = N > 0 ? N : static_cast<int>(plan.times.size());
    const int divided = static_cast<int>(plan.divided.size());
    scale.each([&](Py_ssize_t lo, Py_ssize_t hi, double f, double g) {
        for (Py_ssize_t i = lo; i < hi; ++i) {
            char *rec = base + i * size;
            times(rec, by, count, f);
            times(rec, plan.divided.data(), divided, g);
        }
    });
}

void scale_rows(PyObject *result, const RowPlan &plan, const Scale &scale) {
    char *base = nd::array(result)->data;
    const Py_ssize_t size = nd::descr(result)->elsize;
    switch (plan.times.size()) {
    case 4:
        return scale_rows_n<4>(base, size, plan, scale);
    case 6:
        return scale_rows_n<6>(base, size, plan, scale);
    case 8:
        return scale_rows_n<8>(base, size, plan, scale);
    default:
        return scale_rows_n<0>(base, size, plan, scale);
    }
}

// result[name] *= scale (or its reciprocal) in C++ for a float field of the
// right length: a float64 field of a contiguous copy joins the row plan, any
// other float field is scaled here at once. False when numpy must do it.
bool scale_here(PyObject *result, PyObject *name, Scale &scale, bool divide, RowPlan *plan) {
    nd::Column col;
    if (!nd::field_in_place(result, name, col) || col.n != scale.size())
        return false;
    char *p = const_cast<char *>(col.data);
    if (col.num == nd::Num::F64 && plan) {
        (divide ? plan->divided : plan->times).push_back(p - nd::array(result)->data);
    } else if (col.num == nd::Num::F64) {
        scale_floats<double>(p, col.n, col.stride, scale.per_bar(divide));
    } else if (col.num == nd::Num::F32) {
        scale_floats<float>(p, col.n, col.stride, scale.per_bar(divide));
    } else {
        return false;
    }
    return true;
}

// result[name] *= scale (or its reciprocal) by numpy's in-place multiply, for
// a field C++ does not scale (numpy refuses to cast floats into integers).
int numpy_in_place(PyObject *result, PyObject *name, Scale &scale, bool divide) {
    Ref field(PyObject_GetItem(result, name));
    Ref s(field ? as_array(scale, divide) : nullptr);
    Ref product(s ? PyNumber_InPlaceMultiply(field.get(), s.get()) : nullptr);
    if (!product)
        return -1;
    // a field of a record array is a view: the product already sits in it
    if (product.get() != field.get() && PyObject_SetItem(result, name, product.get()) < 0)
        return -1;
    return 0;
}

// The dtype of `a` with an integer `volume` field made float64 (names and
// order kept), or nullptr with no error when there is none to change. The
// fields mapping of a dtype restored by __setstate__ may hold anything: an
// entry that is no (type, offset) tuple leaves the copy to numpy.
PyObject *volume_as_float(PyObject *a) {
    PyObject *names = nd::descr(a)->names, *fields = nd::descr(a)->fields;
    if (!names || !PyTuple_Check(names) || !fields || !PyDict_Check(fields))
        return nullptr;
    auto is_field = [](PyObject *e) { return PyTuple_Check(e) && PyTuple_GET_SIZE(e) >= 2; };
    PyObject *entry = PyDict_GetItemWithError(fields, KX_ID("volume"));
    if (!entry || !is_field(entry))
        return nullptr;
    const char kind = pybind11::detail::array_descriptor_proxy(PyTuple_GET_ITEM(entry, 0))->kind;
    if (kind != 'i' && kind != 'u' && kind != 'b')
        return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    Ref layout(PyList_New(n));
    if (!layout)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        PyObject *e = PyDict_GetItemWithError(fields, name);
        if (!e)
            return PyErr_Occurred() ? nullptr : kx::fail(PyExc_KeyError, "%R", name);
        if (!is_field(e))
            return nullptr;
        int volume = feed::text_equals(name, KX_ID("volume"));
        if (volume < 0)
            return nullptr;
        Ref type(volume ? float64_descr() : Py_NewRef(PyTuple_GET_ITEM(e, 0)));
        PyObject *pair = type ? PyTuple_Pack(2, name, type.get()) : nullptr;
        if (!pair)
            return nullptr;
        PyList_SET_ITEM(layout.get(), i, pair);
    }
    PyObject *out = nullptr;
    if (!nd::api().PyArray_DescrConverter_(layout.get(), &out))
        return nullptr;
    return out;
}

// A copy of `sel` (a record array) whose integer volume, if any, is float64,
// so that the volume can be scaled in it.
PyObject *scalable_copy(PyObject *sel) {
    if (!nd::is_array(sel))
        return PyObject_CallMethodNoArgs(sel, KX_ID("copy"));
    Ref as_float(volume_as_float(sel));
    if (as_float)
        return PyObject_CallMethodOneArg(sel, KX_ID("astype"), as_float.get());
    if (PyErr_Occurred())
        return nullptr;
    if (nd::is_plain(sel) && nd::is_1d(sel) && !nd::holds_objects(sel)) {
        Ref out(nd::new_rows(nd::array(sel)->descr, nd::rows(sel)));
        if (!out)
            return nullptr;
        nd::copy_rows(sel, 0, nd::rows(sel), out.get());
        return out.release();
    }
    return nd::api().PyArray_NewCopy_(sel, 0 /* C order */);
}

// The scales of a call, their storage reused from call to call (calls run
// under the interpreter lock; one that starts while another is scaling, from
// Python code the first one ran, gets storage of its own).
class Scratch {
  public:
    Scratch() : mine_(!busy_) { busy_ = true; }
    ~Scratch() {
        if (mine_)
            busy_ = false;
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    Scale &get() { return mine_ ? kept_ : own_; }

  private:
    static inline Scale kept_;
    static inline bool busy_ = false;
    bool mine_;
    Scale own_;
};

} // namespace

double Factors::at(int64_t key) const {
    if (key < starts.front())
        return 1.0;
    if (key > starts.back())
        return values.back();
    const auto k = std::upper_bound(starts.begin(), starts.end(), key) - starts.begin();
    return k == 0 ? 1.0 : values[static_cast<size_t>(k - 1)];
}

bool decode(PyObject *rows, Factors &out) {
    nd::Column dates, factors;
    if (!nd::column(rows, KX_ID("start_date"), dates) ||
        !nd::column(rows, KX_ID("ex_cum_factor"), factors))
        return false;
    if (!nd::is_integer(dates.num)) {
        PyErr_SetString(PyExc_TypeError, "start_date must hold integer datetimes");
        return false;
    }
    if (!nd::is_number(factors.num)) {
        PyErr_SetString(PyExc_TypeError, "ex_cum_factor must hold numbers");
        return false;
    }
    const Py_ssize_t n = std::min(dates.n, factors.n);
    out.starts.resize(static_cast<size_t>(n));
    out.values.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        out.starts[static_cast<size_t>(i)] = dates.int_at(i);
        out.values[static_cast<size_t>(i)] = factors.float_at(i);
    }
    return true;
}

PyObject *adjust(nd::Window &bars, const Factors &factors, PyObject *fields, PyObject *adjust_type,
                 PyObject *adjust_orig, PyObject *price, feed::DayKeyHost &dates) {
    // a table without rows holds no event: nothing to rescale
    if (factors.empty())
        return bars.select(fields);
    int pre = feed::text_equals(adjust_type, KX_ID("pre"));
    if (pre < 0)
        return nullptr;
    double base = 1.0;
    if (pre) {
        int64_t origin;
        if (!feed::day_key(dates, adjust_orig, "adjust_orig", origin))
            return nullptr;
        base = factors.at(origin);
    }
    nd::Column dts;
    if (!bars.column(KX_ID("datetime"), dts))
        return nullptr;
    if (!nd::is_integer(dts.num))
        return kx::fail(PyExc_TypeError, "datetime must hold integer datetimes");
    if (dts.n == 0 ||
        (factors.at(dts.int_at(0)) == base && factors.at(dts.int_at(dts.n - 1)) == base))
        return bars.select(fields);

    Scratch lease;
    Scale &scale = lease.get();
    per_bar(dts, factors, base, scale);

    if (PyUnicode_Check(fields)) {
        int is_price = PySequence_Contains(price, fields);
        if (is_price < 0)
            return nullptr;
        if (is_price)
            return scaled_column(bars, fields, scale, false);
        int is_volume = feed::text_equals(fields, KX_ID("volume"));
        if (is_volume < 0)
            return nullptr;
        if (is_volume)
            return scaled_column(bars, fields, scale, true);
        return bars.select(fields);
    }

    Ref sel(bars.select(fields));
    Ref result(sel ? scalable_copy(sel.get()) : nullptr);
    Ref names(result ? nd::field_names(result.get()) : nullptr);
    if (!names)
        return nullptr;
    if (names.get() == Py_None)
        return result.release();
    // every price field times its bar's scale, the volume times the reciprocal
    const bool contiguous = nd::is_plain(result.get()) && nd::is_1d(result.get()) &&
                            nd::stride(result.get()) == nd::descr(result.get())->elsize;
    RowPlan &plan = scale.plan;
    plan.times.clear();
    plan.divided.clear();
    Ref it(PyObject_GetIter(names.get()));
    if (!it)
        return nullptr;
    while (Ref name{PyIter_Next(it.get())}) {
        int is_price = PySequence_Contains(price, name.get());
        int is_volume = is_price ? 0 : feed::text_equals(name.get(), KX_ID("volume"));
        if (is_price < 0 || is_volume < 0)
            return nullptr;
        if ((is_price || is_volume) &&
            !scale_here(result.get(), name.get(), scale, is_volume, contiguous ? &plan : nullptr) &&
            numpy_in_place(result.get(), name.get(), scale, is_volume) < 0)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    if (!plan.times.empty() || !plan.divided.empty())
        scale_rows(result.get(), plan, scale);
    return result.release();
}

} // namespace kx::adjust
