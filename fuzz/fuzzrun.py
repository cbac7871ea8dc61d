"""Runs a fuzz target with atheris (libFuzzer) when it is installed, else with hypothesis as a
deterministic fuzzer over bytes: `--hypothesis N` forces the fallback with N examples.

Every input that fails in the fallback is saved into fuzz/regressions/<name>/ (atheris saves its
own through -artifact_prefix, see scripts/run-fuzz.sh)."""

import hashlib
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests"))  # tests/support: the capture server


def seeds(name):
    folder = HERE / "corpus" / name
    if not folder.is_dir():
        return []
    return [p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()]


def save_finding(name, data):
    folder = HERE / "regressions" / name
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / ("finding-" + hashlib.sha1(data).hexdigest())
    path.write_bytes(data)
    return path


def run_hypothesis(check, name, examples, max_size=4096):
    from hypothesis import HealthCheck, given, settings, strategies as st

    tried = [0]

    def one(data):
        tried[0] += 1
        try:
            check(data)
        except BaseException:
            print(f"finding saved as {save_finding(name, data)}", file=sys.stderr)
            raise

    started = time.monotonic()
    for data in seeds(name):
        one(data)
    seeded = st.sampled_from(seeds(name) or [b""])
    mutated = st.tuples(seeded, st.binary(max_size=64), st.integers(0, 1 << 16)).map(
        lambda t: t[0][: t[2] % (len(t[0]) + 1)] + t[1] + t[0][t[2] % (len(t[0]) + 1):])
    test = settings(max_examples=examples, derandomize=True, database=None, deadline=None,
                    suppress_health_check=list(HealthCheck))(
        given(st.one_of(st.binary(max_size=max_size), mutated))(one))
    test()
    elapsed = time.monotonic() - started
    print(f"[{name}] hypothesis: {tried[0]} inputs in {elapsed:.1f} s, no finding")


def run(argv, check, name, module=None, instrument=()):
    if "--hypothesis" in argv:
        examples = int(argv[argv.index("--hypothesis") + 1])
        return run_hypothesis(check, name, examples)
    try:
        import atheris
    except ImportError:
        print(f"[{name}] atheris is not installed: hypothesis stands in", file=sys.stderr)
        return run_hypothesis(check, name, 20000)

    # Only Python code is instrumented (the extension modules are not built for libFuzzer):
    # the harness's own branches over what the code under test returned guide the search.
    for attr in instrument:
        setattr(module, attr, atheris.instrument_func(getattr(module, attr)))

    def one(data):
        check(bytes(data))

    atheris.Setup(argv, one)
    atheris.Fuzz()
