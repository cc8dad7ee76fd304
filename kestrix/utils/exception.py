"""The host's exception helpers: marks that tell an error as the user's fault
or the system's, the user-argument error, and the report of a failed strategy."""
import traceback

from kestrix.const import EXC_TYPE

# The attribute under which an exception carries its EXC_TYPE mark.
EXC_EXT_NAME = "error_type"


class KXInvalidArgument(Exception):
    """An argument the user passed to the strategy API is not acceptable."""


def get_exc_type(exc):
    return getattr(exc, EXC_EXT_NAME, EXC_TYPE.NOTSET)


def _mark(exc, exc_type, force):
    if force or get_exc_type(exc) == EXC_TYPE.NOTSET:
        try:
            setattr(exc, EXC_EXT_NAME, exc_type)
        except (AttributeError, TypeError):
            pass
    return exc


def patch_user_exc(exc, force=False):
    """Marks exc as the user's fault (unless it carries a mark and not force); returns it."""
    return _mark(exc, EXC_TYPE.USER_EXC, force)


def patch_system_exc(exc, force=False):
    """Marks exc as the system's fault (unless it carries a mark and not force); returns it."""
    return _mark(exc, EXC_TYPE.SYSTEM_EXC, force)


class CustomError(object):
    """The report of an error in strategy code: message, exception and stack entries."""

    def __init__(self):
        self.stacks = []
        self.msg = None
        self.exc_type = None
        self.exc_val = None
        self.exc_tb = None

    def set_exc(self, exc_type, exc_val, exc_tb):
        self.exc_type = exc_type
        self.exc_val = exc_val
        self.exc_tb = exc_tb

    def set_msg(self, msg):
        self.msg = msg

    def add_stack_info(self, filename, lineno, func_name, code):
        self.stacks.append((filename, lineno, func_name, code))

    @property
    def stacks_length(self):
        return len(self.stacks)

    def __repr__(self):
        lines = ["Traceback (most recent call last):"]
        # the entries as Python prints a traceback: a line repeated more than
        # three times in a row (a recursion) is collapsed into a count
        entries = traceback.StackSummary.from_list(
            [(filename, lineno, func_name, code or "")
             for filename, lineno, func_name, code in self.stacks])
        lines.extend(s.rstrip("\n") for s in entries.format())
        if self.exc_type is not None:
            lines.extend(s.rstrip("\n") for s in
                         traceback.format_exception_only(self.exc_type, self.exc_val))
        elif self.msg:
            lines.append(self.msg)
        return "\n".join(lines)

    __str__ = __repr__


class CustomException(Exception):
    """Raised for a failure of strategy code; carries its CustomError."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error
