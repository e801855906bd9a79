"""Runs pytest with the given arguments and exits with its status, except that a run in which
nothing failed but some tests were skipped exits with SKIPPED_STATUS: CTest then shows the file
as skipped, not as passed. The reasons of the skips are listed (-rs)."""

import sys

import pytest

SKIPPED_STATUS = 77


class SkipCounter:
    skipped = 0

    def pytest_terminal_summary(self, terminalreporter):
        self.skipped = len(terminalreporter.stats.get("skipped", []))


def main(args):
    counter = SkipCounter()
    status = pytest.main(["-rs", *args], plugins=[counter])
    if status == pytest.ExitCode.OK and counter.skipped:
        print(f"{counter.skipped} skipped: shown to CTest as a skip")
        return SKIPPED_STATUS
    return int(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
