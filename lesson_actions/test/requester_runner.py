"""Runs the digits_requester program and splits its log into (severity, text) pairs."""
import os
import re
import subprocess
import time

# Plain lines, so that texts with trailing blanks ("Pi estimate: ") survive intact.
LOG_FORMAT = '${severity}|${message}'
# rosconsole colours its lines even with a format of their own.
COLOUR = re.compile(r'\x1b\[[0-9;]*m')


def is_feedback(text):
    return text.startswith('Pi estimate: ') and text.endswith(' iter)')


class ClientRun(object):
    def __init__(self, returncode, lines, seconds):
        self.returncode = returncode
        self.lines = lines
        self.seconds = seconds

    def texts(self, severity='INFO'):
        return [text for sev, text in self.lines if sev == severity]

    def feedback_lines(self):
        return [t for t in self.texts() if is_feedback(t)]

    def other_lines(self):
        """INFO lines but feedback: a feedback travels apart from the result and may be logged after it."""
        return [t for t in self.texts() if not is_feedback(t)]

    def dump(self):
        return '\n'.join('%s %s' % line for line in self.lines)


def parse(output):
    """(severity, text) of each log line in the program's output."""
    lines = []
    for raw in output.splitlines():
        severity, sep, text = COLOUR.sub('', raw).partition('|')
        if sep:
            lines.append((severity.strip(), text))
    return lines


def requester_command(args, namespace=None):
    cmd = ['rosrun', 'lesson_actions', 'digits_requester'] + list(args)
    if namespace:
        cmd.append('__ns:=' + namespace)
    return cmd


def log_environment():
    return dict(os.environ, ROSCONSOLE_FORMAT=LOG_FORMAT)


def run_requester(args, namespace=None, timeout=20.0):
    start = time.monotonic()
    proc = subprocess.run(requester_command(args, namespace), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=log_environment(), timeout=timeout, universal_newlines=True)
    return ClientRun(proc.returncode, parse(proc.stdout), time.monotonic() - start)


class RunningRequester(object):
    """The program started in the background; its output is read when it ends."""

    def __init__(self, args, namespace=None):
        self.start = time.monotonic()
        self.proc = subprocess.Popen(requester_command(args, namespace), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=log_environment(), universal_newlines=True)

    def finish(self, timeout):
        """The run once the program has ended; killed, and its return code None, when it runs past the time-out."""
        try:
            output, _ = self.proc.communicate(timeout=timeout)
            code = self.proc.returncode
        except subprocess.TimeoutExpired:
            self.proc.kill()
            output, _ = self.proc.communicate()
            code = None
        return ClientRun(code, parse(output), time.monotonic() - self.start)
