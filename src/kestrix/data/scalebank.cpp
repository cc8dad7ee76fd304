// kestrix.data.scalebank: the split or ex-cum factor rows of one table, loaded
// whole into one record array with the table's own columns; a query hands out
// a view of the instrument's rows.
#include "common/argcast.h"
#include "common/bcolz_py.h"
#include "common/pyclass.h"

#include <string>
#include <vector>

namespace bz = kx::bcolz;
namespace bp = kx::bcolz_py;

namespace {

// Turns the column-wise table into one row-major buffer when constructed, then answers each query
// by pointing into that buffer instead of copying rows. The index gives an instrument's row range,
// and the range is scaled by the record size to find its bytes. The buffer is sized once and not
// resized afterwards, which the views handed out rely on.
class SimpleFactorStore {
  public:
    explicit SimpleFactorStore(const std::string &f) {
        bz::CTable t(f);
        index_ = bp::line_map(t);
        // the ex-cum table's moments from which each factor holds
        if (const bz::CArray *start = t.find("start_date"))
            bp::require_dates(*start);
        size_ = t.size();
        py::list layout;
        std::vector<size_t> offsets;
        // Each offset is taken before its column's width is added, so fields are packed without
        // padding and the final sum is the record size: widths 8, 4 and 8 give offsets 0, 8 and 12
        // and a 20-byte record.
        for (size_t i = 0; i < t.names().size(); ++i) {
            offsets.push_back(itemsize_);
            itemsize_ += t.column(i).dtype().itemsize;
            layout.append(
                py::make_tuple(py::str(t.names()[i]), bp::numpy_dtype(t.column(i).dtype())));
        }
        // numpy packs a list of (name, dtype) pairs without alignment gaps by default, so its
        // field offsets agree with those computed above.
        dtype_ = py::dtype::from_args(layout);
        data_.resize(static_cast<size_t>(size_) * itemsize_);
        std::vector<char> scratch;
        // A second pass is needed because the stride between rows is known only once all widths
        // are summed. Row r of column i lands at r * itemsize_ + offsets[i].
        for (size_t i = 0; i < t.names().size(); ++i)
            bp::read_scatter(t.column(i), 0, size_, data_.data() + offsets[i],
                             static_cast<ssize_t>(itemsize_), scratch);
    }

    const py::object &index() const { return index_; }
    int64_t size() const { return size_; }

    py::array rows(py::handle self, const bp::Rows &r) const {
        return bp::view(self, dtype_, data_.data() + r.start * itemsize_, r.size(),
                        static_cast<ssize_t>(itemsize_));
    }

  private:
    py::object index_;
    py::dtype dtype_;
    int64_t size_ = 0;
    // Must start at zero, as the constructor accumulates into it.
    size_t itemsize_ = 0;
    std::vector<char> data_;
};

} // namespace

KX_MODULE(m) {
    m.doc() = "Split and ex-cum factor rows of the instruments of one table.";
    kx::bcolz_py::register_errors();
    py::class_<SimpleFactorStore>(m, "SimpleFactorStore",
                                  "The factor rows of one table, in memory.")
        .def(py::init([](py::handle f) {
                 return std::make_unique<SimpleFactorStore>(kx::path_arg(f, "f"));
             }),
             py::arg("f"))
        .def_property_readonly("_index", &SimpleFactorStore::index)
        .def_property_readonly("_table",
                               [](py::object self) {
                                   const SimpleFactorStore &s =
                                       kx::self_arg<SimpleFactorStore>(self);
                                   return s.rows(self, bp::Rows{0, s.size()});
                               })
        .def(
            "get_factors",
            [](py::object self, py::object order_book_id) -> py::object {
                const SimpleFactorStore &s = kx::self_arg<SimpleFactorStore>(self);
                auto r = bp::rows_of(s.index(), order_book_id, s.size());
                // An empty result becomes None rather than a zero-length array.
                if (!r)
                    return py::none();
                return s.rows(self, *r);
            },
            py::arg("order_book_id"),
            "The instrument's factor rows (a view of the store's rows), or None.");
    kx::place_methods(m.attr("SimpleFactorStore"));
}
