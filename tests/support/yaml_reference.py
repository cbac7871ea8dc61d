"""Python's safe YAML loader as the reference for the settings reader: what PyYAML's two safe
loaders (pure Python and libyaml-based) make of a text, and a comparison of values that checks
types, values and which objects are shared, recursively."""

import dataclasses
import datetime
import math

import yaml


@dataclasses.dataclass
class Refused:
    """A document that a loader refused; `mark` is (line, column), 1-based, when it gave one."""

    error: BaseException
    mark: tuple = None


def loaders():
    """The safe loaders installed: the pure one, and the libyaml-based one where it is built."""
    found = [yaml.SafeLoader]
    if getattr(yaml, "CSafeLoader", None) is not None:
        found.append(yaml.CSafeLoader)
    return found


def load_with(loader, text):
    """The value `loader` makes of `text`, or Refused (whatever it raises: a YAMLError, or a
    ValueError, TypeError, RecursionError... from its constructors)."""
    try:
        return yaml.load(text, Loader=loader)
    except Exception as error:  # noqa: BLE001 - any failure of the loader is a refusal
        mark = getattr(error, "problem_mark", None) or getattr(error, "context_mark", None)
        return Refused(error, (mark.line + 1, mark.column + 1) if mark is not None else None)


def reference(text):
    """[outcome of each safe loader]; PyYAML reads a text as Python's text mode gives it."""
    return [load_with(loader, text) for loader in loaders()]


_FLOW_OPEN = (yaml.FlowSequenceStartToken, yaml.FlowMappingStartToken)
_FLOW_CLOSE = (yaml.FlowSequenceEndToken, yaml.FlowMappingEndToken)
_NOTHING_AFTER_KEY = (yaml.ValueToken, yaml.FlowEntryToken, yaml.FlowSequenceEndToken)


def empty_key_in_flow_sequence(text):
    """Whether `text` holds an explicit key with nothing after it in a flow sequence (`[?]`,
    `[a, ?]`, `[?: b]`). libyaml 0.2.5, the release Debian ships and the settings reader links,
    refuses those; later libyaml code and the pure loader read a pair with a null key. PyYAML's
    libyaml-based loader built on that release refuses them as well, so either answer stands."""
    tokens = yaml.scan(text)
    flows = []
    previous = None
    while True:
        try:
            token = next(tokens)
        except (StopIteration, yaml.YAMLError):
            return False
        if (isinstance(previous, yaml.KeyToken) and flows
                and flows[-1] is yaml.FlowSequenceStartToken
                and isinstance(token, _NOTHING_AFTER_KEY)):
            return True
        if isinstance(token, _FLOW_OPEN):
            flows.append(type(token))
        elif isinstance(token, _FLOW_CLOSE) and flows:
            flows.pop()
        previous = token


def same(a, b):
    """Whether `a` and `b` are the same YAML value: equal, of the same types all the way down,
    NaN as NaN, the sign of zero kept, date-times with the same offset, and containers shared
    (aliases) or recursive in the same places. Walks without recursion: documents may be deep."""
    if isinstance(a, Refused) or isinstance(b, Refused):
        return isinstance(a, Refused) and isinstance(b, Refused)
    pairs = {}
    todo = [(a, b)]
    while todo:
        x, y = todo.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, (list, dict, set, tuple)):
            if id(x) in pairs:
                if pairs[id(x)] is not y:
                    return False
                continue
            pairs[id(x)] = y
            if len(x) != len(y):
                return False
            if isinstance(x, dict):
                for (kx, vx), (ky, vy) in zip(x.items(), y.items()):
                    todo += [(kx, ky), (vx, vy)]
            elif isinstance(x, set):
                if {_set_item(v) for v in x} != {_set_item(v) for v in y}:
                    return False
            else:
                todo += zip(x, y)
        elif not _same_scalar(x, y):
            return False
    return True


def _same_scalar(a, b):
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, datetime.datetime):
        return (a == b and a.utcoffset() == b.utcoffset()
                and (a.tzinfo is None) == (b.tzinfo is None))
    return a == b


def _set_item(x):
    return (type(x).__name__, repr(x))


def matches(ours, outcomes):
    """Whether our outcome is that of one of the safe loaders (either is fine where they differ)."""
    return any(same(ours, theirs) for theirs in outcomes)


def describe(outcome):
    if isinstance(outcome, Refused):
        return f"refused ({type(outcome.error).__name__}: {str(outcome.error)[:300]!r})"
    return f"{outcome!r}"
