// kestrix.data.ohlcbank: the day bars of one instrument family, read from one
// day-bar table of the bundle. A request reads only the instrument's rows of
// the columns it needs and fills a record array allocated once at its final
// size; with the system's own converters the scaling runs here in C++.
#include "common/argcast.h"
#include "common/bcolz_py.h"
#include "common/capi.h"
#include "common/pyclass.h"
#include "common/scaling.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace bz = kx::bcolz;
namespace bp = kx::bcolz_py;

namespace {

// How one field of a record is filled.
struct Field {
    py::object name;
    const bz::CArray *column = nullptr;
    enum Mode { Raw, Scale, Unit, Generic } mode = Generic;
    double multiplier = 1.0;
    int decimals = 0;
    ssize_t offset = 0;
};

struct Plan {
    py::dtype dtype;
    std::vector<Field> fields;
};

class DayBarStore {
  public:
    DayBarStore(const std::string &main, py::object converter)
        : table_(std::make_unique<bz::CTable>(main)), converter_(std::move(converter)) {
        index_ = bp::line_map(*table_);
        const auto &names = table_->names();
        // The dates are the first column by position; a table whose first column
        // is another (reordered root dirs) would serve it as the datetime.
        if (names.empty() || names[0] != "date")
            throw bz::Error(table_->path() + (table_->path().back() == '/' ? "" : "/") +
                                "__rootdirs__",
                            names.empty() ? std::string("no columns, the first must be 'date'")
                                          : "the first column is '" + names[0] + "', not 'date'");
        bp::require_dates(table_->column(0));
        for (size_t i = 1; i < names.size(); ++i)
            rest_.append(py::str(names[i]));
    }

    const py::object &index() const { return index_; }
    const py::object &converter() const { return converter_; }

    py::object get_bars(py::object order_book_id, py::object fields);
    py::tuple get_date_range(py::object order_book_id) const;

  private:
    const bz::CArray &column(py::handle name) const;
    bool plain_converter(py::object &rules) const;
    Plan make_plan(py::handle fields) const;
    void fill(const Plan &plan, py::array &result, const bp::Rows &rows);

    std::unique_ptr<bz::CTable> table_;
    py::object converter_;
    py::object index_;
    py::list rest_; // every column name after `date`, in table order
    std::unique_ptr<Plan> every_field_;
    std::vector<char> scratch_, raw_;
    std::vector<std::pair<const Field *, const char *>> scaled_;
};

// The column of that name; a name the table lacks fails as a mapping lookup.
const bz::CArray &DayBarStore::column(py::handle name) const {
    if (PyUnicode_Check(name.ptr())) {
        if (const bz::CArray *c = table_->find(kx::text_arg(name, "fields")))
            return *c;
    } else if (PyObject_Hash(name.ptr()) == -1) {
        throw py::error_already_set();
    }
    kx::raise_value(PyExc_KeyError, name);
}

// True when the converter is one of the system's own (not a subclass that may
// convert differently), so its rule table can be applied here.
bool DayBarStore::plain_converter(py::object &rules) const {
    PyObject *mod = PyImport_GetModule(py::str("kestrix.data.converter").ptr());
    if (!mod) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        return false;
    }
    py::object module = kx::steal(mod);
    if (!py::hasattr(module, "Converter") ||
        !py::type::handle_of(converter_).is(module.attr("Converter")))
        return false;
    rules = converter_.attr("_rules");
    return PyDict_CheckExact(rules.ptr());
}

bool is_float64(py::handle dtype) {
    py::dtype dt = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
    return dt.kind() == 'f' && dt.itemsize() == 8 && dt.byteorder() != '>';
}

Plan DayBarStore::make_plan(py::handle fields) const {
    py::object rules;
    const bool plain = plain_converter(rules);
    Plan plan;
    py::list layout;
    layout.append(py::make_tuple("datetime", py::dtype("<u8")));
    for (py::handle name : fields) {
        Field f;
        f.name = py::reinterpret_borrow<py::object>(name);
        f.column = &column(name);
        const bz::DType &stored = f.column->dtype();
        py::dtype stored_dt = bp::numpy_dtype(stored);
        py::object target;
        if (plain) {
            PyObject *rule = PyDict_GetItemWithError(rules.ptr(), name.ptr());
            if (!rule && PyErr_Occurred())
                throw py::error_already_set();
            if (!rule) {
                f.mode = Field::Raw;
                target = stored_dt;
            } else {
                py::handle r(rule);
                target = r.attr("dtype");
                py::object mult = r.attr("multiplier"), places = r.attr("round");
                int rounds = PyObject_IsTrue(places.ptr());
                if (rounds < 0)
                    throw py::error_already_set();
                bp::require_numeric(*f.column); // a rule multiplies numbers
                const bool numeric = stored.kind != bz::Kind::Bytes;
                const bool scalable =
                    numeric && stored.kind != bz::Kind::Bool && stored.kind != bz::Kind::Float32;
                if (is_float64(target)) {
                    if (PyFloat_CheckExact(mult.ptr()) && scalable &&
                        (!rounds || PyLong_CheckExact(places.ptr()))) {
                        long d = rounds ? PyLong_AsLong(places.ptr()) : 0;
                        if (d >= 0 && d <= 15) {
                            f.mode = Field::Scale;
                            f.multiplier = PyFloat_AS_DOUBLE(mult.ptr());
                            f.decimals = static_cast<int>(d);
                        }
                        PyErr_Clear();
                    } else if (PyLong_CheckExact(mult.ptr()) && !rounds && numeric &&
                               PyLong_AsLong(mult.ptr()) == 1) {
                        f.mode = Field::Unit;
                    }
                    PyErr_Clear();
                }
            }
        } else {
            target = converter_.attr("field_type")(name, stored_dt);
        }
        layout.append(py::make_tuple(name, target));
        plan.fields.push_back(std::move(f));
    }
    plan.dtype = py::dtype::from_args(layout);
    py::dict offsets = plan.dtype.attr("fields");
    for (Field &f : plan.fields)
        f.offset = py::cast<ssize_t>(offsets[f.name][py::int_(1)]);
    return plan;
}

template <typename T> T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One block of a scaled field: len stored values at src into the record
// fields from dst on.
void convert_block(const Field &f, const char *src, int64_t len, char *dst, ssize_t stride) {
    const double m = f.mode == Field::Scale ? f.multiplier : 1.0;
    const int d = f.mode == Field::Scale ? f.decimals : 0;
    bp::visit_kind(f.column->dtype().kind, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, float>) {
            // numeric values that numpy multiplies by 1 keep their value
            for (int64_t i = 0; i < len; ++i) {
                double v = static_cast<double>(load<T>(src + i * sizeof(T)));
                std::memcpy(dst + i * stride, &v, sizeof v);
            }
        } else {
            kx::scaling::scale(reinterpret_cast<const T *>(src), len, m, d, dst, stride);
        }
    });
}

// The record array is filled a block of rows at a time, every scaled field and
// the datetime of a block in turn, so the block stays in the first-level cache
// instead of the whole array being walked once per field. The stored rows of
// those columns are read first, each into its own aligned part of scratch_.
void DayBarStore::fill(const Plan &plan, py::array &result, const bp::Rows &rows) {
    const int64_t n = rows.size();
    char *base = static_cast<char *>(result.mutable_data());
    const ssize_t stride = plan.dtype.itemsize();
    if (n == 0)
        return;
    const bz::CArray &date = table_->column(0);
    auto part = [n](const bz::CArray &c) {
        return (static_cast<size_t>(n) * c.dtype().itemsize + 7) & ~size_t(7);
    };
    size_t total = part(date);
    for (const Field &f : plan.fields)
        if (f.mode == Field::Scale || f.mode == Field::Unit)
            total += part(*f.column);
    scratch_.resize(total);
    std::vector<std::pair<const Field *, const char *>> &scaled = scaled_;
    scaled.clear();
    size_t at = 0;
    for (const Field &f : plan.fields) {
        const bz::CArray &col = *f.column;
        switch (f.mode) {
        case Field::Raw:
            bp::read_scatter(col, rows.start, rows.stop, base + f.offset, stride, raw_);
            break;
        case Field::Scale:
        case Field::Unit:
            col.read(rows.start, rows.stop, scratch_.data() + at);
            scaled.emplace_back(&f, scratch_.data() + at);
            at += part(col);
            break;
        case Field::Generic: {
            py::array slice = bp::read_array(col, rows.start, rows.stop);
            py::object converted = converter_.attr("convert")(f.name, slice);
            if (PyObject_SetItem(result.ptr(), f.name.ptr(), converted.ptr()) < 0)
                throw py::error_already_set();
            break;
        }
        }
    }
    const char *dates = scratch_.data() + at;
    date.read(rows.start, rows.stop, scratch_.data() + at);

    const int64_t block =
        std::max<int64_t>(16, std::min<int64_t>(kx::scaling::kBlock, 16384 / stride));
    for (int64_t first = 0; first < n; first += block) {
        const int64_t len = std::min(block, n - first);
        char *rec = base + first * stride;
        for (const auto &[f, src] : scaled)
            convert_block(*f, src + first * static_cast<int64_t>(f->column->dtype().itemsize), len,
                          rec + f->offset, stride);
        // datetime: the stored date as an unsigned 64-bit integer, times 1000000
        bp::visit_kind(date.dtype().kind, [&](auto tag) {
            using T = decltype(tag);
            const char *d = dates + first * static_cast<int64_t>(sizeof(T));
            for (int64_t i = 0; i < len; ++i) {
                uint64_t v = bp::cast_value<uint64_t>(load<T>(d + i * sizeof(T))) * 1000000u;
                std::memcpy(rec + i * stride, &v, sizeof v);
            }
        });
    }
}

void remove_first(py::handle list, py::handle value) {
    py::object remove = py::reinterpret_borrow<py::object>(list).attr("remove");
    kx::Ref r(PyObject_CallOneArg(remove.ptr(), value.ptr()));
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
    }
}

py::object DayBarStore::get_bars(py::object order_book_id, py::object fields) {
    auto rows = bp::rows_of(index_, order_book_id, table_->size());
    if (!rows) {
        py::object text = kx::host("kestrix.utils.i18n", "gettext")("No data for {}");
        kx::module("builtins").attr("print")(text.attr("format")(order_book_id));
        return py::none();
    }
    const bool every = fields.is_none();
    if (every)
        fields = py::list(rest_);
    if (py::len(fields) == 1) {
        py::object name = fields[py::int_(0)];
        const bz::CArray &col = column(name);
        py::object rules;
        if (col.dtype().kind == bz::Kind::Bytes && plain_converter(rules) &&
            PyDict_Contains(rules.ptr(), name.ptr()) == 1)
            bp::require_numeric(col); // the system's rule would multiply byte strings
        py::array slice = bp::read_array(col, rows->start, rows->stop);
        return converter_.attr("convert")(name, slice);
    }
    remove_first(fields, py::str("datetime"));

    std::unique_ptr<Plan> once;
    const Plan *plan;
    if (every) {
        if (!every_field_) {
            py::object rules;
            // A converter of the system's own never changes its rules: the layout of a
            // whole-record request is worked out once per store.
            if (plain_converter(rules))
                every_field_ = std::make_unique<Plan>(make_plan(fields));
        }
        if (every_field_) {
            plan = every_field_.get();
        } else {
            once = std::make_unique<Plan>(make_plan(fields));
            plan = once.get();
        }
    } else {
        once = std::make_unique<Plan>(make_plan(fields));
        plan = once.get();
    }
    py::array result(plan->dtype, py::array::ShapeContainer{static_cast<ssize_t>(rows->size())});
    fill(*plan, result, *rows);
    return std::move(result);
}

py::tuple DayBarStore::get_date_range(py::object order_book_id) const {
    auto rows = bp::rows_of(index_, order_book_id, table_->size());
    // An empty range holds no date of this instrument: the rows around it
    // belong to others, so it is answered as an unknown code.
    if (!rows || rows->size() <= 0)
        kx::raise_value(PyExc_KeyError, order_book_id);
    const bz::CArray &date = table_->column(0);
    py::array first = bp::read_array(date, rows->start, rows->start + 1);
    py::array last = bp::read_array(date, rows->stop - 1, rows->stop);
    return py::make_tuple(first.attr("item")(0), last.attr("item")(0));
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Day bars of one instrument family from one day-bar table.";
    kx::bcolz_py::register_errors();
    py::class_<DayBarStore>(m, "DayBarStore",
                            "Day bars of the instruments of one table, read row range by row "
                            "range and converted by the table's converter.")
        .def(py::init([](py::handle main, py::object converter) {
                 return std::make_unique<DayBarStore>(kx::path_arg(main, "main"),
                                                      std::move(converter));
             }),
             py::arg("main"), py::arg("converter"))
        .def_property_readonly("_index", &DayBarStore::index)
        .def_property_readonly("_converter", &DayBarStore::converter)
        .def("get_bars", &DayBarStore::get_bars, py::arg("order_book_id"),
             py::arg("fields") = py::none(),
             "The instrument's bars as a record array (datetime first, then the fields), the "
             "converted values of one field when one is asked for, or None for an unknown code.")
        .def("get_date_range", &DayBarStore::get_date_range, py::arg("order_book_id"),
             "The (first, last) stored dates of the instrument; KeyError when it has no rows.")
        .def_static(
            "_remove_", [](py::object l, py::object v) { remove_first(l, v); }, py::arg("l"),
            py::arg("v"), "Removes the first element of l equal to v, if there is one.");
    kx::place_methods(m.attr("DayBarStore"));
}
