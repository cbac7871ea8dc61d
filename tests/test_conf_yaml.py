"""The settings map is what Python's safe YAML loader makes of the same file: every case below
and every generated document is compared, value and type, with yaml.safe_load (and the
libyaml-based safe loader, where PyYAML has it: either answer is right where the two differ)."""

import datetime
import os
import subprocess
import sys
import textwrap

import pytest
import yaml
from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import write_settings
from support.yaml_reference import (
    Refused,
    describe,
    empty_key_in_flow_sequence,
    matches,
    reference,
)

import kelvane_mod_pro.conf as conf

# The property test's size: KMP_YAML_EXAMPLES=3000 for a long run.
EXAMPLES = int(os.environ.get("KMP_YAML_EXAMPLES", "300"))
REFUSED = "refused"


def ours(home, text):
    """What get_conf() makes of `text` as the settings file: a value, or Refused."""
    path = write_settings(home, text)
    conf.conf = None
    try:
        return conf.get_conf()
    except conf.SettingsError as error:
        assert str(error).startswith(f"{path}, line {error.line}, column {error.column}: "), error
        assert error.filename == str(path) and error.line >= 1 and error.column >= 1
        assert conf.conf is None
        return Refused(error, (error.line, error.column))


def check_against_safe_load(home, text):
    """Our outcome for `text` is a safe loader's; returns it and the loaders' outcomes."""
    got = ours(home, text)
    # PyYAML gets the text as Python's text mode reads the file (universal newlines).
    read = (home / ".zentor" / "zentor.yml").read_text(encoding="utf-8")
    theirs = reference(read)
    known_refusal = isinstance(got, Refused) and empty_key_in_flow_sequence(read)
    assert matches(got, theirs) or known_refusal, (
        f"{text!r}\n  ours: {describe(got)}\n"
        + "".join(f"  safe loader: {describe(t)}\n" for t in theirs))
    return got, theirs


CASES = [
    # Valid files that must be read: escapes for U+0085 and U+00A0, an explicit null key.
    ("next-line escape", 'a: "\\N"\n', {"a": "\x85"}),
    ("no-break space escape", 'a: "\\_"\n', {"a": "\xa0"}),
    ("explicit null key", "? \n: 2\n", {None: 2}),
    ("keep chomping", "a: >+\n  x\n\n", {"a": "x\n\n"}),
    ("strip chomping", "a: |-\n  x\n\n", {"a": "x"}),
    ("escapes", 'a: "\\x41\\u00e9\\U0001F600\\0\\t\\/\\ "\n', {"a": "Aé\U0001F600\0\t/ "}),
    # ints: octal, hex, binary, underscores, base 60, sign, big
    ("base 60 int", "a: 1:30\n", {"a": 90}),
    ("ints", "- 0\n- 010\n- -010\n- 0x1F\n- 0b101\n- 1_000\n- 190:20:30\n- -1:30\n- +12\n- 0_\n",
     [0, 8, -8, 31, 5, 1000, 685230, -90, 12, 0]),
    ("not ints", "- 09\n- 0o10\n- 0b\n- 0x\n- 1:60\n- 0:30\n",
     ["09", "0o10", "0b", "0x", "1:60", "0:30"]),
    ("big int", "a: 123456789012345678901234567890\n", {"a": 123456789012345678901234567890}),
    # floats need a point; an exponent needs its sign
    ("exponent without a point", "a: 1e5\n", {"a": "1e5"}),
    ("floats",
     "- 1.5\n- 1.\n- .5\n- 1.0e+5\n- 1_0.2_5\n- 1:30.5\n- 6.8523015e+5\n- +.INF\n- -.inf\n",
     [1.5, 1.0, 0.5, 100000.0, 10.25, 90.5, 685230.15, float("inf"), float("-inf")]),
    ("not floats", "- -.5\n- 1.0e5\n- .5e3\n- ._5\n- -.nan\n",
     ["-.5", "1.0e5", ".5e3", "._5", "-.nan"]),
    ("nans", "- .nan\n- .NaN\n- .NAN\n", None),
    ("nan keys are one key", ".nan: 1\n.nan: 2\n", None),
    # booleans and nulls (YAML 1.1 words, three spellings each)
    ("bools", "[yes, No, ON, off, true, FALSE, y, n, tRUE, Yes]\n",
     [True, False, True, False, True, False, "y", "n", "tRUE", True]),
    ("nulls", "[~, null, Null, NULL, nULL, '']\n", [None, None, None, None, "nULL", ""]),
    ("empty value", "a:\nb: ~\n", {"a": None, "b": None}),
    # timestamps
    ("date", "a: 2020-01-07\n", {"a": datetime.date(2020, 1, 7)}),
    ("date-times",
     "- 2001-12-14t21:59:43.10-05:00\n- 2001-12-14 21:59:43.10 -5\n- 2001-12-15T02:59:43.1Z\n"
     "- 2001-1-1 1:00:00\n- 2001-12-14 21:59:43.1234567 +08:30\n", None),
    ("dates that are strings", "- 2001-1-1\n- 2001-12-14x\n- 2001-12-14 21:59\n", None),
    ("impossible date", "a: 2020-02-30\n", REFUSED),
    ("zone of 24 hours", "a: !!timestamp 2001-12-14 21:59:43 +24\n", REFUSED),
    # standard tags
    ("!!binary", "a: !!binary aGVsbG8=\nb: !!binary |\n  aGVs\n  bG8=\n",
     {"a": b"hello", "b": b"hello"}),
    ("!!binary not base64", 'a: !!binary "a"\n', REFUSED),
    ("!!binary not ASCII", 'a: !!binary "é"\n', REFUSED),
    ("!!timestamp", "a: !!timestamp 2020-1-2\n", {"a": datetime.date(2020, 1, 2)}),
    ("!!timestamp not one", "a: !!timestamp nope\n", REFUSED),
    ("!!set", "a: !!set {x, y, ? z, x}\n", {"a": {"x", "y", "z"}}),
    ("!!omap", "a: !!omap [a: 1, b: 2]\n", {"a": [("a", 1), ("b", 2)]}),
    ("!!pairs", "a: !!pairs [a: 1, a: 2]\n", {"a": [("a", 1), ("a", 2)]}),
    ("!!omap of a two-pair map", "a: !!omap [{a: 1, b: 2}]\n", REFUSED),
    ("!!omap of a map", "a: !!omap {a: 1}\n", REFUSED),
    ("!!str !!int !!float !!bool !!null",
     "- !!str 123\n- !!str\n- !!int '0x10'\n- !!float 3\n- !!float '1_5.0'\n- !!bool yEs\n"
     "- !!null anything\n- !!int ' 12 '\n- !!int \"\\u0663\"\n", None),
    ("!!seq !!map", "- !!map {a: 1}\n- !!seq [1, x]\n", [{"a": 1}, [1, "x"]]),
    ("verbatim and directive tags",
     "%TAG !e! tag:yaml.org,2002:\n---\n- !e!int '7'\n- !<tag:yaml.org,2002:str> 7\n", [7, "7"]),
    ("the tag ! keeps implicit typing", "- ! 12\n- ! '12'\n- ! |\n  12\n", None),
    ("the value of a map's = key", "a: !!int {=: 5}\nb: !!str {=: {=: x}}\n", None),
    ("= as a key", "=: 1\n", {"=": 1}),
    ("a value key leading back to its map", "a: &a !!str {=: *a}\n", REFUSED),
    # tags that do not fit the node, and values that do not fit the tag
    ("!!int abc", "a: !!int abc\n", REFUSED),
    ("!!int 1.5", "a: !!int 1.5\n", REFUSED),
    ("!!int +", "a: !!int +\n", REFUSED),
    ("!!float x1", "a: !!float x1\n", REFUSED),
    ("!!bool maybe", "a: !!bool maybe\n", REFUSED),
    ("!!str of a list", "a: !!str [1]\n", REFUSED),
    ("!!map of a list", "a: !!map [1]\n", REFUSED),
    ("!!seq of a map", "a: !!seq {a: 1}\n", REFUSED),
    ("= as a value", "a: =\n", REFUSED),
    ("<< as a value", "a: <<\n", REFUSED),
    ("program objects", "a: !!python/object/apply:os.system ['true']\n", REFUSED),
    ("a local tag", "a: !custom 1\n", REFUSED),
    # anchors, aliases and merge keys
    ("aliases share one object", "base: &b {h: 1}\nsame: [*b, *b]\nloop: &l [1, *l]\n", None),
    ("merge keys",
     "base: &base {h: 1, p: 1}\nextra: &extra {p: 2, q: /p}\none: {<<: *base, p: 9}\n"
     "many: {<<: [*base, *extra], s: /s}\n", None),
    ("a map merged into itself", "x: &a {k: 1, <<: *a}\n", {"x": {"k": 1}}),
    ("two merge keys", "a: &m {x: 1}\nb: {<<: *m, <<: {y: 2}}\n", None),
    ("merge of a scalar", "a: {<<: 1}\n", REFUSED),
    ("merge of a list of scalars", "a: {<<: [1]}\n", REFUSED),
    ("unhashable key", "? [1, 2]\n: x\n", REFUSED),
    ("unhashable set member", "a: !!set {? [1]}\n", REFUSED),
    ("recursive set", "- &a !!set {x}\n- {*a : 1}\n", REFUSED),
    ("duplicate keys: the last value", "a: 1\na: 2\n1: x\n1.0: y\ntrue: z\n", None),
    ("undefined alias", "a: *nowhere\n", REFUSED),
    ("duplicate anchor", "a: &x 1\nb: &x 2\n", REFUSED),
    # files that must be refused
    ("unterminated single quote", "a: 'x\n", REFUSED),
    ("unterminated double quote", 'a: "x\nb: 2\n', REFUSED),
    ("empty flow entries", "a: [1, 2,, ]\n", REFUSED),
    ("a value line without a key", "a: 1\n: 2\n", REFUSED),
    ("a % line after the first key", "a: 1\n%x\n", REFUSED),
    ("only a % line", "%: v\n", REFUSED),
    ("a & line", "a: 1\n&\n", REFUSED),
    ("control character", "a: \x01\n", REFUSED),
    ("a second document", "a: 1\n---\nb: 2\n", REFUSED),
    ("mapping in a plain value", "a: b: c\n", REFUSED),
    ("unclosed flow sequence", "a: [1, 2\n", REFUSED),
    ("tab indentation", "a:\n\t- 1\n", REFUSED),
    ("reserved indicator", "a: @x\n", REFUSED),
    # other accepted forms
    ("directives", "%YAML 1.1\n---\na: 1\n...\n", {"a": 1}),
    ("flow in block", "a: [a, b, {c: d}, [e]]\nb: {x: [1]}\n", None),
    ("multi-line scalars", 'a: "multi\n  line"\nb: plain\n  continued\n\n  para\n', None),
    ("comments and odd spaces", "a:    x   # c\n# only a comment\n\nb: 'y'\t\n",
     {"a": "x", "b": "y"}),
    ("byte order mark", "\ufeffa: 1\n", {"a": 1}),
    ("byte order mark on a later line", "\ufeffa: 1\n\ufeffb: 2\n", None),
    ("CRLF line ends", "a: 'x\r\n  y'\r\nb: |\r\n  z\r\n", {"a": "x y", "b": "z\n"}),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_reads_as_the_safe_loader_reads(home, text, expected):
    got, theirs = check_against_safe_load(home, text)
    if expected == REFUSED:
        assert isinstance(got, Refused)
    elif expected is not None:
        assert not isinstance(got, Refused) and got == expected
    c_loader = theirs[-1]
    if isinstance(got, Refused) and isinstance(c_loader, Refused) and c_loader.mark:
        # The libyaml-based loader's marks are libyaml's, as ours are.
        assert got.mark == c_loader.mark, (describe(got), describe(c_loader))


def test_refusals_name_what_is_wrong(home):
    for text, words in [("a: !!int abc\n", "!!int"), ("a: !custom 1\n", "!custom"),
                        ("a: !!str [1]\n", "!!str"), ("a: [1,, 2]\n", "node content"),
                        ("a: 'x\n", "end of stream"), ("a: &x 1\nb: &x 2\n", "anchor &x")]:
        got = ours(home, text)
        assert isinstance(got, Refused) and words in str(got.error), (text, got)


# ---- bounds kept beyond the safe loader ---------------------------------------------------------


def run_child(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)


def test_nesting_bound_holds_on_a_small_thread_stack(home):
    # The reader is the one on a 256 KiB stack; nothing of it may recurse per level.
    child = run_child(f"""
        import os, threading
        os.environ["HOME"] = {str(home)!r}
        os.makedirs({str(home / ".zentor")!r}, exist_ok=True)
        import kelvane_mod_pro.conf as conf
        path = {str(home / ".zentor" / "zentor.yml")!r}
        results = []

        def read(text):
            with open(path, "w") as f:
                f.write(text)
            conf.conf = None
            try:
                value = conf.get_conf()
                depth = 0
                while isinstance(value, (list, dict)) and value:
                    value = value[0] if isinstance(value, list) else next(iter(value.values()))
                    depth += 1
                results.append(f"depth {{depth}}")
            except conf.SettingsError as e:
                results.append(f"refused line {{e.line}}: {{e}}")

        def work():
            read("a: " + "[" * 100000 + "]" * 100000 + "\\n")
            read("[" * 999 + "]" * 999 + "\\n")
            read("".join(" " * i + "k:\\n" for i in range(1500)))
            chain = ", ".join(f"&a{{i}} {{{{k{{i}}: {{i}}, <<: *a{{i - 1}}}}}}"
                              for i in range(1, 990))
            read("x: [&a0 {{k0: 0}}, " + chain + "]\\n<<: *a989\\n")

        threading.stack_size(256 * 1024)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        print("\\n".join(results))
    """)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines[0].startswith("refused line 1:") and "nested too deeply" in lines[0]
    assert lines[1] == "depth 998"
    assert lines[2].startswith("refused line 1001:") and "nested too deeply" in lines[2]
    assert lines[3].startswith("depth ")


def test_deep_nesting_within_the_bound_reads_as_the_libyaml_loader_reads(home):
    # The pure Python loader runs out of recursion here; the libyaml-based one reads it.
    text = "a: " + "[" * 900 + "1" + "]" * 900 + "\n"
    got = ours(home, text)
    assert not isinstance(got, Refused)
    if getattr(yaml, "CSafeLoader", None):
        assert got == yaml.load(text, Loader=yaml.CSafeLoader)


def test_merge_keys_are_bounded(home):
    # Each map merges the previous one twice; a key node is merged once, so this stays small.
    lines = ["m0: &m0 {" + ", ".join(f"k{i}: {i}" for i in range(4)) + "}"]
    lines += [f"m{i}: &m{i} {{<<: [*m{i - 1}, *m{i - 1}], own{i}: {i}}}" for i in range(1, 30)]
    got, _ = check_against_safe_load(home, "\n".join(lines) + "\n")
    assert len(got["m29"]) == 4 + 29

    # Many maps merging one large map: work that grows as their product.
    big = "big: &big {" + ", ".join(f"k{i}: {i}" for i in range(2000)) + "}\n"
    many = "many: [" + ", ".join("{<<: *big}" for _ in range(600)) + "]\n"
    got = ours(home, big + many)
    assert isinstance(got, Refused) and "merge keys make the document too large" in str(got.error)
    assert got.mark[0] == 2  # at the map that went over


def test_merge_chains_are_bounded(home):
    # Each map merges the next one, which is not flattened yet: one merge inside another.
    chain = [f"&a{i} {{k{i}: {i}, <<: *a{i - 1}}}" for i in range(1, 1500)]
    text = "x: [&a0 {k0: 0}, " + ", ".join(chain) + "]\n<<: *a1499\n"
    got = ours(home, text)
    assert isinstance(got, Refused) and "merge keys are nested too deeply" in str(got.error)
    # A short chain reads as the safe loader reads it.
    chain = [f"&a{i} {{k{i}: {i}, <<: *a{i - 1}}}" for i in range(1, 50)]
    check_against_safe_load(home, "x: [&a0 {k0: 0}, " + ", ".join(chain) + "]\n<<: *a49\n")


# ---- generated documents -----------------------------------------------------------------------

PLAIN = [
    "0", "010", "-010", "0x1F", "0b101", "1_000", "1:30", "190:20:30", "+12", "09", "0o10", "0_",
    "1.5", "1.", ".5", "-.5", "1e5", "1.0e+5", "1.0e5", "6.8523015e+5", ".inf", "-.Inf", ".NaN",
    "1:30.5", "1_0.2_5", "yes", "No", "ON", "off", "y", "n", "True", "~", "null", "NULL", "nULL",
    "2001-12-14", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5",
    "2001-12-15T02:59:43.1Z", "2001-1-1 1:00:00", "2020-02-30", "<<", "=", "a b", "x:y", "-x",
    "中文", "a#b", "key", "http://h:1/p", "~x", "0x", "1_", "12:60",
]
TAGS = ["!!str", "!!int", "!!float", "!!bool", "!!null", "!!binary", "!!timestamp", "!",
        "!custom", "!!merge", "!!value", "!!python/name:os.system"]
COLLECTION_TAGS = ["!!set", "!!omap", "!!pairs", "!!seq", "!!map", "!!str"]
ESCAPES = ["\\n", "\\t", "\\x41", "\\u00e9", "\\N", "\\_", "\\0", '\\"', "\\\\", "\\ ", "\\/"]
WORDS = st.text(alphabet="ab01 .:-_#'\"~=<", max_size=6)


@st.composite
def documents(draw):
    anchors = []

    def one_in(k):
        # An inner value: hypothesis leans towards the ends of a range.
        return draw(st.integers(0, k - 1)) == k // 2

    def properties(collection=False):
        out = []
        if one_in(10):
            out.append(draw(st.sampled_from(COLLECTION_TAGS if collection else TAGS)))
        if one_in(5):
            # Now and then a name used before: a duplicate anchor.
            name = draw(st.sampled_from(anchors)) if anchors and one_in(30) \
                else f"a{len(anchors)}"
            anchors.append(name)
            out.append("&" + name)
        return " ".join(out) + " " if out else ""

    def alias():
        if anchors and not one_in(20):
            return "*" + draw(st.sampled_from(anchors))
        return "*nowhere"

    def plain():
        return draw(st.one_of(st.sampled_from(PLAIN), WORDS))

    def scalar(flow):
        style = draw(st.integers(0, 9))
        if style <= 4:
            text = plain()
            return text if not flow else text.replace(",", "").replace("[", "").replace("{", "")
        if style <= 6:
            return "'" + plain().replace("'", "''") + "'"
        if style <= 8 or not anchors:
            escaped_plain = st.sampled_from(PLAIN).map(lambda p: p.replace('"', '\\"'))
            parts = draw(st.lists(st.one_of(escaped_plain, st.sampled_from(ESCAPES)), max_size=4))
            return '"' + "".join(parts) + '"'
        return alias()

    def flow_node(depth):
        kind = draw(st.integers(0, 9)) if depth < 3 else 0
        if kind <= 5:
            node = scalar(flow=True)
            return node if node.startswith("*") else properties() + node
        if kind <= 7:
            count = draw(st.integers(0, 3))
            return (properties(True)
                    + "[" + ", ".join(flow_node(depth + 1) for _ in range(count)) + "]")
        entries = []
        for _ in range(draw(st.integers(0, 3))):
            if anchors and one_in(5):
                entries.append("<<: " + (alias() if draw(st.booleans())
                                         else "[" + alias() + ", " + alias() + "]"))
            else:
                key = flow_node(depth + 1) if one_in(6) else flow_node(3)
                entries.append(key + ": " + flow_node(depth + 1))
        return properties(True) + "{" + ", ".join(entries) + "}"

    def comment():
        return draw(st.sampled_from(["", "", "", " # c", "  #x: y", "\t"]))

    def block(indent, depth):
        """Lines of a block mapping or sequence at `indent` spaces."""
        pad = " " * indent
        lines = []
        as_sequence = draw(st.booleans())
        for _ in range(draw(st.integers(1, 4))):
            lead = pad + ("- " if as_sequence else
                          ("<<" if anchors and one_in(6)
                           else flow_node(depth + 1 if one_in(4) else 3)) + ":")
            form = draw(st.integers(0, 9)) if depth < 3 else 0
            if form <= 5:
                lines.append(lead + (" " if not as_sequence else "") + flow_node(depth + 1)
                             + comment())
            elif form <= 7:
                lines.append(lead.rstrip() + comment())
                if one_in(7):
                    lines.append("")
                lines.extend(block(indent + draw(st.sampled_from([1, 2, 2, 4])), depth + 1))
            else:
                indicator = draw(st.sampled_from(["|", "|-", "|+", ">", ">-", ">+", "|2"]))
                lines.append(lead + (" " if not as_sequence else "") + indicator)
                for _ in range(draw(st.integers(0, 3))):
                    lines.append(pad + "  " + draw(st.sampled_from(["x", " y", "", "z  ", "# no"])))
        return lines

    if draw(st.booleans()):
        body = block(0, 0)
    else:
        body = [flow_node(0)]
    head = draw(st.sampled_from(["", "", "---\n", "--- ", "%YAML 1.1\n---\n", "\ufeff", "# top\n"]))
    tail = draw(st.sampled_from(["\n"] * 6 + ["", "\n...\n", "\n\n# end\n", "\n--- x\n"]))
    newline = draw(st.sampled_from(["\n", "\n", "\n", "\r\n"]))
    text = head + newline.join(body) + tail
    if one_in(5):  # one stray edit, to meet documents that must be refused
        at = draw(st.integers(0, len(text)))
        if draw(st.booleans()):
            text = text[:at] + draw(st.sampled_from(list(":-[]{},#&*!|>'\"%@`\t ?\n"))) + text[at:]
        else:
            text = text[:at] + text[at + 1:]
    return text


@settings(max_examples=EXAMPLES, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(text=documents())
def test_generated_documents_read_as_the_safe_loader_reads(home, text):
    check_against_safe_load(home, text)


# An explicit key with nothing after it in a flow sequence: the libyaml release the reader links
# (0.2.5) refuses it, later ones read a pair with a null key. Either way: a clear SettingsError
# or the loader's value, and the same value as the loader's wherever the key is not empty or the
# collection is a mapping.
@pytest.mark.parametrize("text,linked_libyaml_may_refuse", [
    ("- [?]\n", True), ("a: [x, ?]\n", True), ("a: [?: b]\n", True), ("a: [?, b]\n", True),
    ("a: [? k]\n", False), ("a: {?}\n", False), ("a: [{?}]\n", False), ("a: [? k: v, ?]\n", True),
])
def test_empty_key_in_a_flow_sequence(home, text, linked_libyaml_may_refuse):
    assert empty_key_in_flow_sequence(text) is linked_libyaml_may_refuse
    got = ours(home, text)
    assert matches(got, reference(text)) or (linked_libyaml_may_refuse and isinstance(got, Refused))
