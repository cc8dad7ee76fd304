"""The host's loggers: ``user_log`` (the strategy's own messages),
``user_system_log`` (system warnings meant for the user) and ``system_log``
(internal traces).

A call takes a finished text, or a template with "{}" placeholders followed by
the values to fill in.
"""
import logging


class KXLogger(object):
    def __init__(self, name):
        self._logger = logging.getLogger(name)

    @property
    def logger(self):
        return self._logger

    def _log(self, level, message, args, kwargs):
        if not self._logger.isEnabledFor(level):
            return
        text = str(message)
        if args or kwargs:
            text = text.format(*args, **kwargs)
        self._logger.log(level, text)

    def debug(self, message, *args, **kwargs):
        self._log(logging.DEBUG, message, args, kwargs)

    def info(self, message, *args, **kwargs):
        self._log(logging.INFO, message, args, kwargs)

    def warn(self, message, *args, **kwargs):
        self._log(logging.WARNING, message, args, kwargs)

    warning = warn

    def error(self, message, *args, **kwargs):
        self._log(logging.ERROR, message, args, kwargs)

    def exception(self, message, *args, **kwargs):
        if self._logger.isEnabledFor(logging.ERROR):
            text = str(message)
            if args or kwargs:
                text = text.format(*args, **kwargs)
            self._logger.exception(text)


user_log = KXLogger("kestrix.user_log")
user_system_log = KXLogger("kestrix.user_system_log")
system_log = KXLogger("kestrix.system_log")
