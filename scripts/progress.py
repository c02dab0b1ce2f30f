"""Runs a build command and shows how far it has got, keeping its whole output in a log file.

Usage: progress.py LABEL LOG -- COMMAND [ARGUMENT ...]

The command's standard output and error go to LOG. What is shown on standard error is the build's
progress, read from the step counters Ninja ("[12/240] Building ...") and Make ("[ 5%] Building ...")
print: on a terminal one line rewritten in place, elsewhere (a CI log, a pipe) one line at each
tenth of the steps, so that a build of hundreds of steps prints about a dozen lines. When the
command fails, its output from the first failed step on (or its last lines when no step is marked
failed) is shown. The command's exit status is this program's.
"""
import os
import re
import subprocess
import sys
import time

NINJA_STEP = re.compile(r"^\s*\[(\d+)/(\d+)\]")
MAKE_STEP = re.compile(r"^\s*\[\s*(\d+)%\]")
FAILED_STEP = re.compile(r"^\s*(FAILED: |make(\[\d+\])?: \*\*\*)")
SHOWN_ON_FAILURE = 120


def step_of(line):
    """The fraction done that a progress line reports, with its counter text, or None."""
    match = NINJA_STEP.match(line)
    if match:
        done, total = int(match.group(1)), int(match.group(2))
        return (done / total if total else 1.0), f"{done}/{total}"
    match = MAKE_STEP.match(line)
    if match:
        return int(match.group(1)) / 100, None
    return None


class Reporter:
    def __init__(self, label, out):
        self.label, self.out = label, out
        self.on_terminal = out.isatty()
        self.shown_tenth = -1
        self.last = 0.0
        self.started = time.monotonic()

    def say(self, text):
        self.out.write(("\r\033[K" if self.on_terminal else "") + text)
        self.out.flush()

    def step(self, fraction, counter):
        # A fraction below the last one is a second build run by the same command (a configure
        # step, another target): its tenths are shown afresh.
        if fraction < self.last:
            self.shown_tenth = -1
        self.last = fraction
        text = f"{self.label}: {round(fraction * 100)}%" + (f" ({counter} steps)" if counter else "")
        if self.on_terminal:
            self.say(text)
        elif int(fraction * 10) > self.shown_tenth:
            self.shown_tenth = int(fraction * 10)
            self.say(text + "\n")

    def end(self, text):
        self.say(text + "\n")

    def elapsed(self):
        return f"{time.monotonic() - self.started:.0f} s"


def failure_text(lines):
    for i, line in enumerate(lines):
        if FAILED_STEP.match(line):
            return lines[i:i + SHOWN_ON_FAILURE]
    return lines[-SHOWN_ON_FAILURE:]


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        sys.stderr.write(__doc__)
        return 2
    label, log_path, command = argv[0], argv[1], argv[3:]
    os.makedirs(os.path.dirname(os.path.abspath(log_path)), exist_ok=True)
    reporter = Reporter(label, sys.stderr)
    reporter.end(f"{label}: building (the whole output goes to {log_path})")
    lines = []
    with open(log_path, "w", encoding="utf-8", errors="replace") as log:
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 text=True, errors="replace")
        try:
            for line in child.stdout:
                log.write(line)
                lines.append(line.rstrip("\n"))
                step = step_of(line)
                if step is not None:
                    reporter.step(*step)
            status = child.wait()
        except KeyboardInterrupt:
            child.wait()
            reporter.end(f"{label}: interrupted")
            return 130
    if status < 0:  # killed by a signal: report it as a shell would
        status = 128 - status
    if status != 0:
        reporter.end(f"{label}: FAILED (exit status {status}) after {reporter.elapsed()}; from its output"
                     f" ({log_path}):")
        sys.stderr.write("".join(line + "\n" for line in failure_text(lines)))
        return status
    reporter.end(f"{label}: done in {reporter.elapsed()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
