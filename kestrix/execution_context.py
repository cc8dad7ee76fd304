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
        """Gates a function to the given phases."""
        allowed = frozenset(phases)

        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                phase = ExecutionContext.phase()
                if phase not in allowed:
                    raise RuntimeError(
                        "You cannot call {} when executing {}".format(func.__name__, phase.value))
                return func(*args, **kwargs)

            return wrapper

        return decorator
