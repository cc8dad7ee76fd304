"""The host's argument checker of the strategy API.

A rule is ``verify_that(name)`` followed by chained checks, each returning the
rule; ``apply_rules(*rules)`` decorates an API function so that every check
runs on its argument before the call. The rules are flattened into one table
when the function is decorated, so a call makes one pass over it. A failed
check raises `KXInvalidArgument` naming the function, the argument and the
value. The phase gate of `kestrix.execution_context` over such a function runs
with its rules as one layer.
"""
import datetime
import functools
import inspect
import numbers
import operator
import re
import weakref

from dateutil.parser import parse

from kestrix.environment import Environment
from kestrix.model.instrument import Instrument
from kestrix.utils.exception import KXInvalidArgument
from kestrix.utils.i18n import gettext as _

_MISSING = object()
_FREQUENCY = re.compile(r"\d+[dmw]\Z")
# Plain numbers answer without the numbers.Real instance check.
_NUMBER_TYPES = (int, float)
# Values a pure check's pass is remembered for: an object of these types
# never changes (nor can its class be reassigned).
_IMMUTABLE = frozenset([str, int, float, bool])


def _is_instrument(value):
    """A code or symbol the run's data knows, or an Instrument of a code it knows."""
    if not isinstance(value, str):
        if not isinstance(value, Instrument):
            return False
        value = value.order_book_id
        if not isinstance(value, str):
            return False
    # the run's environment as get_instance gives it, without its call
    env = Environment._env
    if env is None:
        env = Environment.get_instance()
    return env.data_proxy.instruments(value) is not None


def _are_instruments(value):
    if isinstance(value, (str, Instrument)):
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
        try:
            parsed = parse(value)
        except (ValueError, OverflowError):
            return False
        return parsed.tzinfo is None
    if isinstance(value, datetime.datetime):
        # NaT is a datetime that is not equal to itself
        return value.tzinfo is None and value == value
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
        # (predicate, ignore_none, expectation text, pure): a pure predicate
        # answers from the value alone (it reads no run state)
        self.checks = []

    def _add(self, predicate, ignore_none, expected, pure=True):
        self.checks.append((predicate, ignore_none, expected, pure))
        return self

    def fail(self, func_name, value, expected):
        raise KXInvalidArgument(
            _("function {}: invalid {} argument, expect {}, got {!r} (type: {})").format(
                func_name, self.arg_name, expected, value, type(value).__name__))

    def verify(self, func_name, value):
        """Runs every check on value (the direct form of the rule)."""
        for predicate, ignore_none, expected, _pure in self.checks:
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
        return self._add(_is_instrument, ignore_none, "a known order_book_id or its Instrument",
                         pure=False)

    def are_valid_instruments(self, ignore_none=False):
        return self._add(_are_instruments, ignore_none,
                         "a known order_book_id, its Instrument or a collection of them",
                         pure=False)

    # direct checks, for bodies that check a value again themselves
    def _are_valid_instruments(self, func_name, value):
        if not _holds(_are_instruments, value):
            self.fail(func_name, value,
                      "a known order_book_id, its Instrument or a collection of them")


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


def _check_all(table, func_name, args, kwargs):
    """Runs the checks of table in order on the call's arguments; raises the
    error of the first that fails."""
    n = len(args)
    for pos, name, default, predicate, ignore_none, rule, expected, settled in table:
        if pos < n:
            value = args[pos]
        elif name in kwargs:
            value = kwargs[name]
        elif settled:
            continue  # omitted: its default passed when the rules were applied
        else:
            value = default
        if value is None and ignore_none:
            continue
        if not _holds(predicate, value):
            rule.fail(func_name, value, expected)


class _Rules(object):
    """The prebuilt checks of one decorated function."""

    __slots__ = ("func", "func_name", "table", "by_count", "by_name", "pure")

    def __init__(self, func, rules):
        params = list(inspect.signature(func).parameters.values())
        position = {p.name: i for i, p in enumerate(params)
                    if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)}
        defaults = {p.name: (_MISSING if p.default is p.empty else p.default) for p in params}
        # One row per check, in rule and chain order. An argument left out takes
        # its default, fixed for the function's life: a pure check of it is made
        # once, here. A required argument left out fails the call's own binding.
        table, pure = [], []
        for rule in rules:
            name = rule.arg_name
            pos = position.get(name, len(params))
            default = defaults.get(name, _MISSING)
            for predicate, ignore_none, expected, is_pure in rule.checks:
                settled = (default is _MISSING or (default is None and ignore_none)
                           or (is_pure and _holds(predicate, default)))
                table.append((pos, name, default, predicate, ignore_none, rule, expected,
                              settled))
                pure.append(is_pure)
        # The quick pass: the checks of the arguments given by position, by
        # their number, as (index, predicate, ignore_none, slot), None where an
        # omitted argument's default must be checked at the call; and the
        # checks of each argument by name, for the keywords given. It passes a
        # call only when every value it reads passes; any other call goes
        # through the full pass, which raises the first failure's error.
        # A pure check remembers in passed[slot] the last value of a built-in
        # immutable type it passed: that very object passes again without
        # the check (held there, no other object can take its identity). An
        # impure check's slot is -1, whose entry is never written.
        by_count = []
        for n in range(len(position) + 1):
            plan = []
            for k, (pos, _name, _default, predicate, ignore_none, _rule, _expected,
                    settled) in enumerate(table):
                if pos < n:
                    plan.append((pos, predicate, ignore_none, k if pure[k] else -1))
                elif not settled:
                    plan = None
                    break
            by_count.append(plan if plan is None else tuple(plan))
        by_name = {}
        for _pos, name, _default, predicate, ignore_none, _rule, _expected, _settled in table:
            by_name[name] = by_name.get(name, ()) + ((predicate, ignore_none),)
        self.func, self.func_name = func, func.__name__
        self.table, self.by_count, self.by_name = tuple(table), tuple(by_count), by_name
        self.pure = tuple(pure)

    def wrapper(self, gate=None):
        """The function running the checks, then the decorated function. With
        a gate (context, allowed phases, phase outside any, refusal) it first
        refuses a call outside the allowed phases: the phase gate and the rules
        in one layer."""
        func, func_name, table = self.func, self.func_name, self.table
        by_count, by_name = self.by_count, self.by_name
        context, allowed, outside, refuse = gate if gate is not None else (None, None, None, None)
        # one entry per check and one more, never written, for the impure ones
        passed = [_MISSING] * (len(table) + 1)
        immutable = _IMMUTABLE

        def api_rule_check_wrapper(*args, **kwargs):
            if allowed is not None:
                stack = context.stack
                phase = stack[-1] if stack else outside
                if phase not in allowed:
                    raise refuse(phase)
            passed_all = False
            try:
                for i, predicate, ignore_none, slot in by_count[len(args)]:
                    value = args[i]
                    if value is passed[slot]:
                        continue
                    if not predicate(value):
                        if ignore_none and value is None:
                            continue
                        break
                    if slot >= 0 and type(value) in immutable:
                        passed[slot] = value
                else:
                    passed_all = True
                    if kwargs:
                        for name in kwargs:
                            value = kwargs[name]
                            for predicate, ignore_none in by_name.get(name, ()):
                                if not predicate(value) and not (ignore_none and value is None):
                                    passed_all = False
            except Exception:
                passed_all = False
            if not passed_all:
                _check_all(table, func_name, args, kwargs)
            return func(*args, **kwargs)

        return api_rule_check_wrapper


# The rules behind each function apply_rules made, for the phase gate.
_RULED = weakref.WeakKeyDictionary()


def apply_rules(*rules):
    """A decorator running the rules' checks before the decorated function."""
    def decorator(func):
        prebuilt = _Rules(func, rules)
        wrapper = functools.wraps(func)(prebuilt.wrapper())
        _RULED[wrapper] = prebuilt
        return wrapper

    return decorator


def _phase_gated(func, context, allowed, outside, refuse):
    """For ExecutionContext.enforce_phase over a function of apply_rules: one
    function that tests the phase, then runs the same rules and calls what
    they guard (None for any other function). `refuse(phase)` gives the error
    of a call outside `allowed`; a phase is read from `context.stack`, and is
    `outside` when the stack is empty."""
    prebuilt = _RULED.get(func)
    if prebuilt is None:
        return None
    return prebuilt.wrapper((context, allowed, outside, refuse))
