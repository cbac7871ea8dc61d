"""Test doubles of what the feeder reads of a run environment."""


class RecordingWriter:
    """A feed writer that keeps every write; `fail_on` names a kind whose write fails."""

    def __init__(self, fail_on=None):
        self.calls = []
        self.fail_on = fail_on

    def write(self, key, arr):
        if key == self.fail_on:
            raise ConnectionError(f"post of {key} failed")
        self.calls.append((key, arr))

    def keys(self):
        return [key for key, _ in self.calls]

    def feeds(self, key):
        found = [arr for k, arr in self.calls if k == key]
        assert len(found) == 1, f"{key}: {len(found)} writes"
        return found[0]


class RunEnv:
    """What the feeder reads of a run environment: the host environment, the writer, the ids."""

    def __init__(self, env, writer):
        self.env = env
        self.feeds_writer = writer
        self.algorithm_id = 11
        self.backtest_id = 22
