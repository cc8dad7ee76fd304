"""The host's argument checker of the strategy API.

A rule is ``verify_that(name)`` followed by chained checks, each returning the
rule; ``apply_rules(*rules)`` decorates an API function so that every check
runs on its argument before the call. The rules are flattened into one table
when the function is decorated, so a call makes one pass over it. A failed
check raises `KXInvalidArgument` naming the function, the argument and the
value.
"""
import datetime
import functools
import inspect
import numbers
import operator
import re

from kestrix.utils.exception import KXInvalidArgument
from kestrix.utils.i18n import gettext as _

_MISSING = object()
_FREQUENCY = re.compile(r"\d+[dmw]\Z")
# Plain numbers answer without the numbers.Real instance check.
_NUMBER_TYPES = (int, float)


class _Host(object):
    """Host classes, imported on first use (the environment imports system
    modules that may import this one)."""

    def __getattr__(self, name):
        from kestrix.environment import Environment
        from kestrix.model.instrument import Instrument

        self.Environment, self.Instrument = Environment, Instrument
        return getattr(self, name)


_host = _Host()


def _is_instrument(value):
    if isinstance(value, str):
        return _host.Environment.get_instance().data_proxy.instruments(value) is not None
    return isinstance(value, _host.Instrument)


def _are_instruments(value):
    if isinstance(value, str) or isinstance(value, _host.Instrument):
        return _is_instrument(value)
    try:
        if iter(value) is value:
            # a one-shot iterator (a generator): its items are for the call itself
            return True
    except TypeError:
        return False
    return all(_is_instrument(item) for item in value)


def _is_date(value):
    if isinstance(value, str):
        from dateutil.parser import parse
        try:
            parsed = parse(value)
        except (ValueError, OverflowError):
            return False
        return parsed.tzinfo is None
    if isinstance(value, datetime.datetime):
        return value.tzinfo is None
    return isinstance(value, datetime.date)


def _is_number(value):
    if type(value) in _NUMBER_TYPES:
        return True
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


_FREQUENCIES = frozenset(["1d", "1m", "tick"])


def _is_frequency(value):
    return value in _FREQUENCIES or (
        isinstance(value, str) and _FREQUENCY.match(value) is not None)


def _are_fields(valid):
    def check(value):
        if isinstance(value, str):
            return value in valid
        return all(isinstance(f, str) and f in valid for f in value)
    return check


def _type_names(types):
    if not isinstance(types, tuple):
        types = (types,)
    return ", ".join(getattr(t, "__name__", str(t)) for t in types)


class ArgumentChecker(object):
    """The checks of one argument, in chain order."""

    def __init__(self, arg_name):
        self.arg_name = arg_name
        # (predicate, ignore_none, expectation text)
        self.checks = []

    def _add(self, predicate, ignore_none, expected):
        self.checks.append((predicate, ignore_none, expected))
        return self

    def fail(self, func_name, value, expected):
        raise KXInvalidArgument(
            _("function {}: invalid {} argument, expect {}, got {!r} (type: {})").format(
                func_name, self.arg_name, expected, value, type(value).__name__))

    def verify(self, func_name, value):
        """Runs every check on value (the direct form of the rule)."""
        for predicate, ignore_none, expected in self.checks:
            if value is None and ignore_none:
                continue
            if not _holds(predicate, value):
                self.fail(func_name, value, expected)

    # chained checks
    # Checks are builtin callables where one fits: a call pays no Python frame.
    def is_instance_of(self, types, ignore_none=False):
        if type(types) is type:
            predicate = types.__instancecheck__
        else:
            def predicate(v):
                return isinstance(v, types)
        return self._add(predicate, ignore_none, "a value of type {}".format(_type_names(types)))

    def is_greater_than(self, low, ignore_none=False):
        return self._add(functools.partial(operator.lt, low), ignore_none,
                         "a value greater than {}".format(low))

    def is_greater_or_equal_than(self, low, ignore_none=False):
        return self._add(functools.partial(operator.le, low), ignore_none,
                         "a value of at least {}".format(low))

    def is_less_than(self, high, ignore_none=False):
        return self._add(functools.partial(operator.gt, high), ignore_none,
                         "a value less than {}".format(high))

    def is_in(self, valid, ignore_none=False):
        return self._add(valid.__contains__, ignore_none,
                         "one of {}".format(sorted(map(str, valid))))

    def are_valid_fields(self, valid, ignore_none=False):
        return self._add(_are_fields(valid), ignore_none,
                         "a field name or a list of field names of {}".format(sorted(valid)))

    def is_number(self, ignore_none=False):
        return self._add(_is_number, ignore_none, "a number")

    def is_valid_date(self, ignore_none=False):
        return self._add(_is_date, ignore_none,
                         "a date, a datetime or a date text without a time zone")

    def is_valid_frequency(self, ignore_none=False):
        return self._add(_is_frequency, ignore_none, 'a frequency such as "1d", "1m" or "tick"')

    def is_valid_instrument(self, ignore_none=False):
        return self._add(_is_instrument, ignore_none, "an Instrument or a known order_book_id")

    def are_valid_instruments(self, ignore_none=False):
        return self._add(_are_instruments, ignore_none,
                         "an Instrument, a known order_book_id or a collection of them")

    # direct checks, for bodies that check a value again themselves
    def _are_valid_instruments(self, func_name, value):
        if not _holds(_are_instruments, value):
            self.fail(func_name, value,
                      "an Instrument, a known order_book_id or a collection of them")


def _holds(predicate, value):
    try:
        return bool(predicate(value))
    except Exception:
        # a value the check cannot even compare (a text against a number, an
        # unhashable value against a set) does not pass it
        return False


def verify_that(arg_name):
    """The rule of one argument, to which checks are chained."""
    return ArgumentChecker(arg_name)


def apply_rules(*rules):
    """A decorator running the rules' checks before the decorated function."""
    def decorator(func):
        params = list(inspect.signature(func).parameters.values())
        position = {p.name: i for i, p in enumerate(params)
                    if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)}
        defaults = {p.name: (_MISSING if p.default is p.empty else p.default) for p in params}
        table = []
        for rule in rules:
            name = rule.arg_name
            pos = position.get(name, len(params))
            default = defaults.get(name, _MISSING)
            for predicate, ignore_none, expected in rule.checks:
                table.append((pos, name, default, predicate, ignore_none, rule, expected))
        table = tuple(table)
        func_name = func.__name__

        @functools.wraps(func)
        def api_rule_check_wrapper(*args, **kwargs):
            n = len(args)
            for pos, name, default, predicate, ignore_none, rule, expected in table:
                if pos < n:
                    value = args[pos]
                elif kwargs:
                    value = kwargs.get(name, default)
                else:
                    value = default
                if value is _MISSING:
                    continue  # the call itself fails to bind
                if value is None and ignore_none:
                    continue
                try:
                    ok = predicate(value)
                except Exception:
                    ok = False
                if not ok:
                    rule.fail(func_name, value, expected)
            return func(*args, **kwargs)

        return api_rule_check_wrapper

    return decorator
