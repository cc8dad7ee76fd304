"""The user's strategy: loaded into a scope holding the strategy API, its
callbacks called inside their execution phases, their failures reported with
the strategy's own stack entries."""
import contextlib
import traceback

from kestrix.api import calladdons, callgate
from kestrix.const import EXECUTION_PHASE
from kestrix.core.scriptfetch import FileStrategyLoader
from kestrix.events import EVENT
from kestrix.execution_context import ExecutionContext
from kestrix.utils.exception import CustomError, CustomException, patch_user_exc


def api_scope():
    """A new scope holding every name the strategy API offers."""
    scope = {}
    for module in (callgate, calladdons):
        for name in module.__all__:
            scope[name] = getattr(module, name)
    return scope


def load_strategy(path, safe_mode=False):
    """The scope of the strategy file at `path`, its top-level code run.
    A failure of that code raises CustomException; in safe mode a refused
    construct raises the checker's error."""
    with exits_fail(path):
        # the loader reports only the errors of the Exception family
        return FileStrategyLoader(path).load(api_scope(), safe_mode)


@contextlib.contextmanager
def exits_fail(strategy_path):
    """An exit request (SystemExit, GeneratorExit, any error outside the
    Exception family but a keyboard interrupt) of strategy code that the
    system calls outside a callback, as when it saves the strategy's objects,
    fails the run with its report like any error."""
    try:
        yield
    except (Exception, KeyboardInterrupt):
        raise
    except BaseException as e:
        raise error_report(e, strategy_path) from None


def error_report(exc, strategy_path):
    """CustomException for an error of strategy code: its message, the error and
    the stack entries of the strategy file (the innermost entry when none is).
    A recursion through the run is the strategy's, wherever it ran out of stack."""
    exc = patch_user_exc(exc, force=isinstance(exc, RecursionError))
    error = CustomError()
    try:
        error.set_msg(str(exc))
    except Exception:
        error.set_msg("")
    tb = exc.__traceback__
    error.set_exc(type(exc), exc, tb)
    entries = traceback.extract_tb(tb)
    for entry in entries:
        if entry.filename == strategy_path:
            error.add_stack_info(entry.filename, entry.lineno, entry.name, entry.line)
    if not error.stacks_length and entries:
        entry = entries[-1]
        error.add_stack_info(entry.filename, entry.lineno, entry.name, entry.line)
    return CustomException(error)


def _failure(exc, strategy_path):
    """What a failed callback raises: exc itself for a keyboard interrupt, or
    inside an outer callback (the strategy published an event), which reports
    the error once with the stack entries of every level; else its report."""
    if isinstance(exc, KeyboardInterrupt) or len(ExecutionContext.stack) > 1:
        return exc
    return error_report(exc, strategy_path)


class Strategy(object):
    """Calls `init` once, then `before_trading`, `handle_bar` and
    `after_trading` on their events, each inside its execution phase; only the
    callbacks that the scope defines are subscribed. Any error of a callback
    but a keyboard interrupt (an exit request too) fails the run with its
    report."""

    def __init__(self, scope, context, strategy_path):
        self._context = context
        self._path = strategy_path
        self._init = scope.get("init")
        self._before_trading = scope.get("before_trading")
        self._handle_bar = scope.get("handle_bar")
        self._after_trading = scope.get("after_trading")

    def subscribe(self, event_bus):
        if self._before_trading is not None:
            event_bus.add_listener(EVENT.BEFORE_TRADING, self._on_before_trading)
        if self._handle_bar is not None:
            event_bus.add_listener(EVENT.BAR, self._on_bar)
        if self._after_trading is not None:
            event_bus.add_listener(EVENT.AFTER_TRADING, self._on_after_trading)

    def init(self):
        if self._init is not None:
            with ExecutionContext(EXECUTION_PHASE.ON_INIT):
                try:
                    self._init(self._context)
                except BaseException as e:
                    raise _failure(e, self._path) from None

    def _on_before_trading(self, event):
        with ExecutionContext(EXECUTION_PHASE.BEFORE_TRADING):
            try:
                self._before_trading(self._context)
            except BaseException as e:
                raise _failure(e, self._path) from None

    def _on_bar(self, event):
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            try:
                self._handle_bar(self._context, event.bar_dict)
            except BaseException as e:
                raise _failure(e, self._path) from None

    def _on_after_trading(self, event):
        with ExecutionContext(EXECUTION_PHASE.AFTER_TRADING):
            try:
                self._after_trading(self._context)
            except BaseException as e:
                raise _failure(e, self._path) from None
