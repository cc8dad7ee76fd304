"""The host's execution context: which phase of the run the strategy code is in."""
import functools

from kestrix.const import EXECUTION_PHASE


class ExecutionContext(object):
    """A stack of execution phases; ``phase()`` is the innermost one.

    Used as a context manager, ``ExecutionContext(phase)`` enters the phase for
    the ``with`` block.
    """

    stack = []

    def __init__(self, phase):
        self.phase_ = phase

    def __enter__(self):
        ExecutionContext.stack.append(self.phase_)
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        ExecutionContext.stack.pop()
        return False

    @classmethod
    def phase(cls):
        if cls.stack:
            return cls.stack[-1]
        return EXECUTION_PHASE.GLOBAL

    @staticmethod
    def enforce_phase(*phases):
        """A decorator gating a function to the given phases: a call in any other
        phase is refused, as the user's error, before the function runs."""
        allowed = tuple(phases)  # a handful of members: compared by equality in order

        def decorator(func):
            name = func.__name__
            # over the argument checker's rules: the gate and the rules run as
            # one layer, which reaches the rules' function through __wrapped__
            from kestrix.utils.arg_checker import _phase_gated
            gated = _phase_gated(func, ExecutionContext, allowed, _GLOBAL,
                                 functools.partial(_refused, name))
            if gated is not None:
                return functools.wraps(func)(gated)

            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                stack = ExecutionContext.stack
                phase = stack[-1] if stack else _GLOBAL
                if phase not in allowed:
                    raise _refused(name, phase)
                return func(*args, **kwargs)

            return wrapper

        return decorator


_GLOBAL = EXECUTION_PHASE.GLOBAL


def _refused(name, phase):
    from kestrix.utils.exception import patch_user_exc
    from kestrix.utils.i18n import gettext as _

    return patch_user_exc(RuntimeError(
        _("You cannot call {} when executing {}").format(name, phase.value)))
