// The private CPython entry points that hot paths use, in one place, each with
// the reason its use is safe. Modules call these wrappers, never the
// underscored names themselves, so an interpreter that changes or drops one
// (the dict version tag is deprecated from 3.12) is dealt with here alone.
// The package is built for CPython 3.11 only (CMakeLists.txt pins it).
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "src/common/cpython.h is written for CPython 3.11: review each entry point"
#endif

namespace kx::cpython {

// `name` as the type's method resolution order gives it, borrowed, nullptr
// when no class defines it; never raises, never runs Python code (it reads
// the type dicts through the type's method cache). Safe as used: callers only
// compare the result by identity with an object they hold a reference to
// ("is this still our own method?"), before any Python code runs, so a
// borrowed result never outlives the check.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) {
    return _PyType_Lookup(type, name);
}

// The instance dict of `obj` (borrowed; nullptr when it has none). Builds
// the dict of a plain Python instance whose attributes still sit in its
// inline values, as reading `obj.__dict__` would; a failure to build it is
// cleared and reads as "no dict", which sends callers down the standard
// attribute lookup. Safe as used: the dict is read at once, with no Python
// code run in between (a lookup of an exact text key runs none).
inline PyObject *instance_dict(PyObject *obj) {
    PyObject **slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

// The dict's version tag: every mutation of any dict gives it a new value
// from one process-wide counter, so an unchanged tag means an unchanged dict.
// Safe as used: a cache keyed by it holds references to the dict and to what
// it caches, so a stale entry can never point at freed memory, and it reads
// the tag again after every call that may run Python code (a key's __hash__
// or __eq__) before it trusts an entry (the listener lists of the event bus,
// the module attributes of hostcache.h).
inline uint64_t dict_version(PyObject *dict) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// The memo dict of a C functools.lru_cache wrapper (borrowed), or nullptr for
// any other callable. With maxsize None and typed false, the 3.11 wrapper keeps
// every memoised result in one dict for its whole life (cache_clear empties it
// in place), keyed by the tuple of a call's positional arguments; its
// tp_traverse visits that dict before any other. Safe as used: the caller
// keeps the wrapper (and so the dict) alive, asks it only for maxsize None
// and typed false, and reads hits from it only after a call through the
// wrapper has been seen to store its result there under the call's tuple.
inline PyObject *lru_cache_dict(PyObject *wrapper) {
    PyTypeObject *type = Py_TYPE(wrapper);
    if (std::strcmp(type->tp_name, "functools._lru_cache_wrapper") != 0 || !type->tp_traverse)
        return nullptr;
    PyObject *found = nullptr;
    type->tp_traverse(
        wrapper,
        [](PyObject *member, void *out) -> int {
            if (!PyDict_CheckExact(member))
                return 0;
            *static_cast<PyObject **>(out) = member;
            return 1; // the first dict: stop there
        },
        &found);
    return found;
}

// The type's version tag when it has a valid one, else 0. Any change of the
// type or of a base gives it a new tag (or none), so a cache keyed by it sees
// every change of what the type's attribute lookup answers. type_lookup()
// assigns a tag where the type can have one.
inline unsigned int type_version(PyTypeObject *type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

} // namespace kx::cpython

// ---------------------------------------------------------------------------
// The caches that trust the tags above, or that remember objects by identity:
// what each holds, what makes it look again, and the test that shows a stale
// entry is never used (tests/...::name). Most lifetime faults mended so far
// were in these: a new cache goes on this list with such a test. Tags are
// never given twice (one process-wide counter each, a new dict takes a fresh
// one), so a pointer compared together with its tag needs no reference.
//
// kx::ModuleAttr (hostcache.h): a module global read at every call.
//   Holds the module dict, the value read last (both owned) and the dict's tag.
//   Looks again when the dict's tag moves (any global assigned); the old value
//   is released at that read. Kept per module: the host's convert_date_to_int
//   (data source, adjust_bars), adjust's PRICE_FIELDS (data source,
//   adjust_bars), the data source module's adjust_bars and
//   FIELDS_REQUIRE_ADJUSTMENT.
//   tests/data/test_feedcore.py::test_module_globals_replaced_after_use_are_read_and_released
//
// kx::MemoTable (hostcache.h): hits of an unbounded lru_cache read from its
//   dict (lru_cache_dict). Holds the wrapper (owned) and, per argument
//   pointers of keys equal only to themselves, the hit (borrowed arguments and
//   result) with the dict's tag. Looks again when the tag moves: a new entry,
//   one put under an equal key, cache_clear (clear_all_cached_functions).
//   Keys compared by value (a source with its own __eq__, the day sets'
//   integer bounds) are looked up in the dict at every call. Tables: the data
//   source's _all_day_bars_of, _filtered_day_bars and _factor_memo, DateSet's
//   _get_set.
//   tests/data/test_feedcore.py::test_memo_entries_replaced_are_read_and_the_old_released
//   tests/data/test_feedcore.py::test_memo_keys_and_clearing
//   tests/data/test_feedcore.py::test_memo_keys_compare_as_the_table_compares
//   tests/leaks/test_cache_holds.py::test_memoised_arrays_are_released_by_clearing
//
// The data source's memoised factor rows (feedcore.cpp FactorEntry, in the
//   _factor_memo table). Holds the factor store and the code it read them for
//   (owned) and the decoded rows. Serves only while the source's
//   _ex_cum_factor is that store and the instrument still has that code.
//   tests/data/test_feedcore.py::test_factor_rows_memoised_with_the_bars
//   tests/data/test_feedcore.py::test_factor_rows_are_read_again_for_a_renamed_instrument
//
// kx::ClassMethodCall (hostcache.h): cls.name() through the classmethod's
//   function. Holds the class and the function (owned) and the class's type
//   tag. Looks again for another class or a moved tag (the class or a base
//   changed); the old pair is released when a new one is read. Kept for
//   Environment.get_instance (capi.cpp, every reach of the environment) and
//   ExecutionContext.phase (callgate's history_bars).
//   tests/model/test_order.py::test_factory_reaches_get_instance_replaced_after_use
//   tests/model/test_order.py::test_factory_reaches_the_environment_as_replaced_now
//   tests/api/test_callgate_bodies.py::test_history_bars_asks_the_phase_as_replaced_now
//
// The data source's own members (feedcore.cpp own_members): of the object
//   asked last, which of _all_day_bars_of, _filtered_day_bars,
//   _are_fields_valid and get_ex_cum_factor are the members the finished
//   class holds, by its type tag and its instance dict (pointer and tag).
//   Looks again for another type or dict, or a moved tag (a member set on the
//   instance, the class or a base).
//   tests/data/test_feedcore.py::test_members_replaced_after_use
//   tests/data/test_feedcore.py::test_subclass_members_are_used
//   tests/test_method_binding.py::test_factor_lookup_wrapped_in_place
//
// The instrument lookup's mappings (symlookup.cpp maps_of): of the object
//   asked last whose _instrument was found to be the class's own, its
//   _instruments and _sym_id_map (borrowed: its instance dict holds them), by
//   its type tag and instance dict (pointer and tag). Looks again for another
//   type or dict, or a moved tag (a mapping replaced on the instance; a
//   member the class or a base takes on). Not remembered while it runs on
//   behalf of a subclass's own _instrument, which is asked at every lookup.
//   tests/data/test_symlookup.py::test_lookups_read_the_mappings_as_they_stand
//   tests/data/test_symlookup.py::test_lookups_follow_members_the_class_takes_on_after_use
//   tests/data/test_symlookup.py::test_subclass_lookup_is_used
//
// The run loop's event reads (executor.cpp EventReader, one per run): the
//   type seen last (pointer and tag), and whether its lookup is the standard
//   one and it defines none of the names read (so the instance dict answers).
//   Looks again for another type or a moved tag.
//   tests/core/test_executor.py::test_event_attributes_the_class_takes_on_mid_run_are_read
//
// The bus's listener lists (eventbus.cpp): (event type, list) pairs, owned,
//   and the tag of the bus's dict when every pair matched it. Drops them all
//   when the tag moves (a list replaced, popped or cleared through the
//   mapping, a new type's list inserted, a change made by a key's own __eq__
//   during a lookup); dropped pairs are released. A list changed in place is
//   the same list, walked as it stands.
//   tests/test_events.py::test_listener_lists_replaced_through_the_mapping_are_seen
//   tests/test_events.py::test_listener_cache_follows_changes_made_while_a_key_is_looked_up
//   tests/test_events.py::test_equal_event_types_reach_one_list_and_are_not_kept
//   tests/leaks/test_cache_holds.py::test_listener_lists_are_held_only_while_the_dict_has_them
//   tests/leaks/test_cache_holds.py::test_dropped_event_types_and_listeners_are_released
//
// Record field places (nprecord.cpp): per (record dtype, field name), the
//   dtype's fields mapping and the field's type (all owned) and offset. Looks
//   again for another dtype or name, or another fields mapping (renaming a
//   dtype's fields in place gives it a new one).
//   tests/model/test_bar.py::test_fields_renamed_in_place_are_read_under_their_new_names
//
// The datetime field of bar arrays (ndrows.h DatetimeFields): per (dtype,
//   fields mapping), both owned, the field's offset and kind. Looks again as
//   the record field places do.
//   tests/data/test_feedcore.py::test_datetime_field_renamed_in_place_is_searched_anew
//
// The data source's day searches (feedcore.cpp search): per column address and
//   length, the position found last (plain values). Never trusted: a position
//   is taken only where the column's neighbours say it is the answer.
//   tests/data/test_feedcore.py::test_days_searched_again_after_the_datetimes_changed_in_place
//   tests/data/test_feedcore.py::test_day_after_day_and_out_of_order
//
// Own-member checks that remember no answer (type_lookup and instance_dict at
//   every call, against the member the finished class holds, owned): the data
//   source's, the instrument lookup's _instrument and DateSet's _get_set
//   (feedkit.h is_own), a limit order's get_limit_price, Order.order_id_gen,
//   Trade.trade_id_gen.
//   tests/data/test_feedcore.py::test_subclass_members_are_used
//   tests/data/test_calmask.py::test_contains_asks_the_memoised_set
//   tests/model/test_order.py::test_limit_price_comes_from_the_style
//   tests/model/test_order.py::TestIds::test_replaced_draw_is_used
//   tests/model/test_trade.py::test_replaced_draw_is_used
//   and that they still fire, the same function aliased on a subclass included:
//   tests/test_method_binding.py::test_own_factor_lookup_is_done_in_place
//   tests/test_method_binding.py::test_own_instrument_lookup_is_done_in_place
//   tests/test_method_binding.py::test_own_limit_price_is_read_in_place
//
// Kept for the process, and no wrong answer even if stale: pandas.Timestamp
//   (dates.cpp, owned, taken once pandas is loaded; its instances' fields are
//   datetime's, any subclass is read through its attributes), numpy.void
//   (nprecord.cpp), the host's environment module (capi.cpp; Environment is
//   read from its dict at every call), and the last type a fill found not to
//   be a Trade (order.cpp plain_trade; borrowed: a stale one only sends a fill
//   down the general path, which reads any trade).
//   tests/test_nat_dates.py::test_exact_dates_datetimes_and_timestamps_are_read
//   tests/test_nat_dates.py::test_a_subclass_is_read_through_its_attributes
//   tests/model/test_order.py::test_factory_reaches_the_environment_as_replaced_now
//   tests/model/test_order.py::test_fills_accumulate
