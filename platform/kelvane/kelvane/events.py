"""Event types, events and the event bus."""

import enum


class EVENT(enum.Enum):
    POST_SYSTEM_INIT = "post_system_init"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    POST_BAR = "post_bar"
    TRADE = "trade"
    ORDER_CREATION_REJECT = "order_creation_reject"
    PRE_SETTLEMENT = "pre_settlement"
    POST_SETTLEMENT = "post_settlement"
    ON_LINE_PROFILER_RESULT = "on_line_profiler_result"

    def __str__(self):
        return self.name


class Event:
    """An event of `event_type`; every keyword becomes an attribute (`trade`, `result`, ...)."""

    def __init__(self, event_type, **attributes):
        self.__dict__.update(attributes)
        self.event_type = event_type

    def __repr__(self):
        items = ", ".join(f"{k}={v!r}" for k, v in self.__dict__.items() if k != "event_type")
        return f"Event({self.event_type}{', ' if items else ''}{items})"


class EventBus:
    """Calls the listeners of an event's type in the order in which they were added.

    A listener's failure propagates to the publisher; the listeners after it are not called.
    """

    def __init__(self):
        self._listeners = {}

    def add_listener(self, event_type, listener):
        if not callable(listener):
            raise TypeError(f"listener for {event_type} is not callable: {listener!r}")
        self._listeners.setdefault(event_type, []).append(listener)

    def listeners(self, event_type):
        return list(self._listeners.get(event_type, ()))

    def publish_event(self, event):
        listeners = self._listeners.get(event.event_type)
        if not listeners:
            return
        # A copy, so a listener that adds listeners does not change this dispatch.
        for listener in tuple(listeners):
            listener(event)
