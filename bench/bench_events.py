"""EventBus.publish_event against the same walk written in plain Python, in
two forms: the lean one, a `for` loop over the listener list, and the walk by
position as the steps read. Both stop at the first listener that returns a
true result and see listeners added during the walk (a list iterator is live).
"""
from collections import defaultdict

from _harness import compare_many, report

from kestrix.events import EVENT, Event, EventBus


class LeanEventBus(object):
    """The lean plain-Python bus: a for loop over the listener list."""

    def __init__(self):
        self._listeners = defaultdict(list)

    def add_listener(self, event, listener):
        self._listeners[event].append(listener)

    def publish_event(self, event):
        for listener in self._listeners[event.event_type]:
            if listener(event):
                break


class PyEventBus(LeanEventBus):
    """The walk by position, as the steps read."""

    def publish_event(self, event):
        listeners = self._listeners[event.event_type]
        i = 0
        while i < len(listeners):
            listener = listeners[i]
            i += 1
            if listener(event):
                break


def trivial(event):
    return None


def publish_loop(bus_cls, n_listeners):
    bus = bus_cls()
    for _ in range(n_listeners):
        bus.add_listener(EVENT.BAR, trivial)
    event = Event(EVENT.BAR)
    publish = bus.publish_event

    def loop(n):
        for _ in range(n):
            publish(event)

    return loop


def main():
    rows = []
    for n in (1, 3, 10):
        rows += compare_many(publish_loop(EventBus, n),
                             [("%d listener(s), for loop" % n, publish_loop(LeanEventBus, n)),
                              ("%d listener(s), while index" % n, publish_loop(PyEventBus, n))],
                             200000 // n, loop=True)
    report("EventBus.publish_event, ns per publication", rows)


if __name__ == "__main__":
    main()
