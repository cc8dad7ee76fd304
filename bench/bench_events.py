"""EventBus.publish_event against the same walk written in plain Python."""
from collections import defaultdict

from _harness import compare, report

from kestrix.events import EVENT, Event, EventBus


class PyEventBus(object):
    """The plain-Python equivalent: the same live walk by position."""

    def __init__(self):
        self._listeners = defaultdict(list)

    def add_listener(self, event, listener):
        self._listeners[event].append(listener)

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
        number = 200000 // n
        rows.append(compare("%d listener(s)" % n, publish_loop(EventBus, n),
                            publish_loop(PyEventBus, n), number, loop=True))
    report("EventBus.publish_event, ns per publication", rows)


if __name__ == "__main__":
    main()
