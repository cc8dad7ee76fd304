// kestrix.data.payoutbank: the dividend records of one table, loaded once into
// a record array of the store's own layout; a query hands out a view of the
// instrument's rows.
#include "common/argcast.h"
#include "common/bcolz_py.h"
#include "common/pyclass.h"

#include <string>
#include <vector>

namespace bz = kx::bcolz;
namespace bp = kx::bcolz_py;

namespace {

#pragma pack(push, 1)
// One record as it lies in memory, packed so that the fields sit at offsets 0, 4, 8, 12, 16 and 24
// and a record takes 28 bytes; default alignment would typically pad it to 32. Order, widths and
// names must stay in step with dividend_dtype(), because numpy reads these same bytes through that
// dtype.
struct Dividend {
    uint32_t announcement_date;
    uint32_t book_closure_date;
    uint32_t ex_dividend_date;
    uint32_t payable_date;
    double dividend_cash_before_tax;
    uint32_t round_lot;
};
#pragma pack(pop)
static_assert(sizeof(Dividend) == 28, "packed like numpy's record");

// Built from (name, format) pairs without an align request, so numpy places the fields back to
// back, matching the packed struct.
py::dtype dividend_dtype() {
    py::list layout;
    for (const char *name :
         {"announcement_date", "book_closure_date", "ex_dividend_date", "payable_date"})
        layout.append(py::make_tuple(name, "<u4"));
    layout.append(py::make_tuple("dividend_cash_before_tax", "<f8"));
    layout.append(py::make_tuple("round_lot", "<u4"));
    return py::dtype::from_args(layout);
}

// A missing column raises KeyError with its name, so the returned reference is always to an
// existing column. It belongs to the table and must not outlive it.
const bz::CArray &column(const bz::CTable &t, const char *name) {
    if (const bz::CArray *c = t.find(name))
        return *c;
    kx::raise_value(PyExc_KeyError, py::str(name));
}

class DividendStore {
  public:
    explicit DividendStore(const std::string &f) {
        // The table is local to the constructor: the column pointers below are good only until it
        // returns, and later queries use just index_ and rows_.
        bz::CTable t(f);
        index_ = bp::line_map(t);
        size_ = t.size();
        // every column is looked up before anything is read
        const bz::CArray *cols[] = {&column(t, "announcement_date"), &column(t, "closure_date"),
                                    &column(t, "ex_date"),           &column(t, "payable_date"),
                                    &column(t, "cash_before_tax"),   &column(t, "round_lot")};
        // The first four entries of cols are the date columns, so reordering that array would
        // check the wrong ones.
        for (int i = 0; i < 4; ++i)
            bp::require_dates(*cols[i]);
        // Sized once, before base is taken. Growing rows_ later could move the buffer and leave
        // both base and the arrays handed out by rows() dangling.
        rows_.resize(static_cast<size_t>(size_));
        char *base = reinterpret_cast<char *>(rows_.data());
        const ssize_t stride = sizeof(Dividend);
        std::vector<char> scratch;
        // Each column is written straight into its field of successive records, stepping by
        // stride. Table and record names differ for some fields, such as closure_date going to
        // book_closure_date.
        bp::read_cast<uint32_t>(*cols[0], 0, size_, base + offsetof(Dividend, announcement_date),
                                stride, scratch);
        bp::read_cast<uint32_t>(*cols[1], 0, size_, base + offsetof(Dividend, book_closure_date),
                                stride, scratch);
        bp::read_cast<uint32_t>(*cols[2], 0, size_, base + offsetof(Dividend, ex_dividend_date),
                                stride, scratch);
        bp::read_cast<uint32_t>(*cols[3], 0, size_, base + offsetof(Dividend, payable_date), stride,
                                scratch);
        char *cash = base + offsetof(Dividend, dividend_cash_before_tax);
        bp::read_cast<double>(*cols[4], 0, size_, cash, stride, scratch);
        // Cash is scaled in place after the cast to double, so a stored 12500 becomes 1.25. The
        // copies through memcpy are needed because the packed field is not always 8-byte aligned:
        // in the second record it starts at byte 28 + 16 = 44.
        for (int64_t i = 0; i < size_; ++i) {
            double v;
            std::memcpy(&v, cash + i * stride, sizeof v);
            v /= 10000.0;
            std::memcpy(cash + i * stride, &v, sizeof v);
        }
        bp::read_cast<uint32_t>(*cols[5], 0, size_, base + offsetof(Dividend, round_lot), stride,
                                scratch);
        dtype_ = dividend_dtype();
    }

    const py::object &index() const { return index_; }

    // Does no range check of its own; r must lie within 0 and size_. The Python object self is
    // passed along because the memory belongs to its store.
    py::array rows(py::handle self, const bp::Rows &r) const {
        return bp::view(self, dtype_, rows_.data() + r.start, r.size(), sizeof(Dividend));
    }
    int64_t size() const { return size_; }

  private:
    py::object index_;
    py::dtype dtype_;
    int64_t size_ = 0;
    std::vector<Dividend> rows_;
};

} // namespace

KX_MODULE(m) {
    m.doc() = "Dividend records of the instruments of one table.";
    kx::bcolz_py::register_errors();
    py::class_<DividendStore>(m, "DividendStore", "The dividend records of one table, in memory.")
        .def(py::init([](py::handle f) {
                 return std::make_unique<DividendStore>(kx::path_arg(f, "f"));
             }),
             py::arg("f"))
        .def_property_readonly("_index", &DividendStore::index)
        .def_property_readonly("_table",
                               [](py::object self) {
                                   const DividendStore &s = kx::self_arg<DividendStore>(self);
                                   return s.rows(self, bp::Rows{0, s.size()});
                               })
        .def(
            "get_dividend",
            [](py::object self, py::object order_book_id) -> py::object {
                const DividendStore &s = kx::self_arg<DividendStore>(self);
                // Only an absent result becomes None; a range that is found but holds no rows
                // yields an array of length zero.
                auto r = bp::rows_of(s.index(), order_book_id, s.size());
                if (!r)
                    return py::none();
                return s.rows(self, *r);
            },
            py::arg("order_book_id"),
            "The instrument's dividend records (a view of the store's rows), or None.");
    kx::place_methods(m.attr("DividendStore"));
}
