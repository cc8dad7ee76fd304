// kestrix.utils.maptools: in-place merge of nested mappings.
#include "common/capi.h"
#include "common/pyclass.h"

namespace {

// A negative result means the instance check itself raised, so it is passed on and not read as
// false.
bool is_mapping(py::handle value, py::handle mapping_abc) {
    int rc = PyObject_IsInstance(value.ptr(), mapping_abc.ptr());
    if (rc < 0)
        throw py::error_already_set();
    return rc == 1;
}

void deep_update(py::object from_dict, py::object to_dict) {
    // The abstract mapping type is read at each test, as the host would.
    py::object collections = kx::module("collections.abc");
    for (auto item : from_dict.attr("items")()) {
        auto [key, value] = kx::unpack_pair(item);
        // Membership is tested first because subscripting a missing key could raise, or insert a
        // default in a defaultdict.
        if (to_dict.attr("keys")().contains(key)) {
            py::object inner = to_dict[key];
            py::object mapping = collections.attr("Mapping");
            if (is_mapping(inner, mapping) && is_mapping(value, mapping)) {
                // The inner mapping is changed in place, so nothing is assigned back: {"a": {"x":
                // 1}} merged into {"a": {"y": 2}} leaves {"a": {"y": 2, "x": 1}}.
                kx::host(KX_MODULE_PATH, "deep_update")(value, inner);
                continue;
            }
        }
        // For a new key, or unless both sides are mappings, from_dict wins; the value is stored
        // uncopied.
        to_dict[key] = value;
    }
}

} // namespace

KX_MODULE(m) {
    m.doc() = "Nested-mapping merge.";
    m.attr("collections") = kx::module("collections");
    m.def("deep_update", &deep_update, py::arg("from_dict"), py::arg("to_dict"),
          "Merges from_dict into to_dict in place, going down where both hold a mapping.");
}
