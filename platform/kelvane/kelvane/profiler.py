"""A small line profiler for strategy code: hits and time per line of the strategy file."""

import linecache
import sys
import time


class LineProfiler:
    """Times each line executed in frames of code from `filename` while `enabled()` is active.

    A line's time runs from its line event to the next event of the same frame, so it includes
    the calls that the line makes.
    """

    def __init__(self, filename):
        self.filename = filename
        self._stats = {}  # code object -> {lineno: [hits, seconds]}

    def _trace_calls(self, frame, event, arg):
        if event != "call" or frame.f_code.co_filename != self.filename:
            return None
        lines = self._stats.setdefault(frame.f_code, {})
        clock = time.perf_counter
        state = [None, clock()]

        def trace_lines(frame, event, arg):
            now = clock()
            last = state[0]
            if last is not None:
                lines[last][1] += now - state[1]
            if event == "line":
                line = frame.f_lineno
                rec = lines.get(line)
                if rec is None:
                    rec = lines[line] = [0, 0.0]
                rec[0] += 1
                state[0] = line
            elif event == "return":
                state[0] = None
            state[1] = clock()
            return trace_lines

        return trace_lines

    def call(self, function, *args):
        previous = sys.gettrace()
        sys.settrace(self._trace_calls)
        try:
            return function(*args)
        finally:
            sys.settrace(previous)

    def report(self):
        """The result as text: one table per function, lines in source order."""
        out = [f"Line profile of {self.filename} (times in milliseconds)"]
        for code in sorted(self._stats, key=lambda c: c.co_firstlineno):
            lines = self._stats[code]
            total = sum(t for _, t in lines.values())
            out.append("")
            out.append(f"Function {code.co_name} at line {code.co_firstlineno}: "
                       f"total {total * 1e3:.3f} ms")
            out.append(f"{'Line':>6} {'Hits':>9} {'Time':>12} {'Per hit':>10} "
                       f"{'% Time':>7}  Source")
            for lineno in sorted(lines):
                hits, secs = lines[lineno]
                share = 100.0 * secs / total if total else 0.0
                per = secs * 1e3 / hits if hits else 0.0
                source = linecache.getline(self.filename, lineno).rstrip()
                out.append(f"{lineno:>6} {hits:>9} {secs * 1e3:>12.3f} {per:>10.4f} "
                           f"{share:>7.1f}  {source}")
        return "\n".join(out)
