"""Line coverage per folder, from what a coverage run left behind: gcov's counts of the native
code (the .gcda files under a build folder) and coverage.py's data file of the Python code.

    python scripts/coverage_report.py BUILD_FOLDER COVERAGE_DATA_FILE

A line counts once however many translation units include it (a header's line is covered when
any of them ran it). Prints a figure for each folder and a total for each language; sets no
threshold.
"""

import collections
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYTHON_FOLDERS = (
    "src/kelvane_mod_pro", "platform/kelvane/kelvane", "platform/feedservice/feedservice")


def native_lines(build: pathlib.Path):
    """{source path under native/: {line: covered}} from every .gcda file under `build`."""
    lines = collections.defaultdict(dict)
    by_folder = collections.defaultdict(list)
    for gcda in build.rglob("*.gcda"):
        by_folder[gcda.parent].append(gcda.name)
    for folder, names in by_folder.items():
        out = subprocess.run(["gcov", "--json-format", "--stdout", *names], cwd=folder,
                             capture_output=True, text=True, check=True).stdout
        for document in out.splitlines():
            if not document.strip():
                continue
            data = json.loads(document)
            cwd = pathlib.Path(data.get("current_working_directory", folder))
            for f in data["files"]:
                path = (cwd / f["file"]).resolve()
                try:
                    relative = path.relative_to(ROOT / "native")
                except ValueError:
                    continue  # nanobind, libyaml, the standard library
                seen = lines[str(relative)]
                for line in f["lines"]:
                    number = line["line_number"]
                    seen[number] = seen.get(number, False) or line["count"] > 0
    return lines


def python_lines(data_file: pathlib.Path):
    """{path relative to the checkout: (covered, statements)} from coverage.py's data."""
    import coverage

    cov = coverage.Coverage(data_file=str(data_file))
    cov.load()
    result = {}
    for measured in cov.get_data().measured_files():
        path = pathlib.Path(os.path.realpath(measured))
        try:
            relative = str(path.relative_to(ROOT))
        except ValueError:
            continue
        if not relative.startswith(PYTHON_FOLDERS):
            continue
        _, statements, _, missing, _ = cov.analysis2(measured)
        result[relative] = (len(statements) - len(missing), len(statements))
    return result


def print_table(title, rows):
    print(title)
    total_covered = total_lines = 0
    for folder, (covered, count) in sorted(rows.items()):
        total_covered += covered
        total_lines += count
        print(f"  {folder:40s} {covered:7d} / {count:7d}   {100 * covered / max(count, 1):5.1f} %")
    print(f"  {'all':40s} {total_covered:7d} / {total_lines:7d}   "
          f"{100 * total_covered / max(total_lines, 1):5.1f} %")


def main(build, data_file):
    native = collections.defaultdict(lambda: [0, 0])
    for source, seen in native_lines(pathlib.Path(build)).items():
        folder = "native/" + str(pathlib.Path(source).parent)
        native[folder][0] += sum(seen.values())
        native[folder][1] += len(seen)
    print_table("native/ line coverage (gcov), by folder:", native)

    python = collections.defaultdict(lambda: [0, 0])
    for source, (covered, count) in python_lines(pathlib.Path(data_file)).items():
        folder = str(pathlib.Path(source).parent)
        python[folder][0] += covered
        python[folder][1] += count
    print_table("Python line coverage (coverage.py, statements), by folder:", python)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
