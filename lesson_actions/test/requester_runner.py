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


def run_requester(args, namespace=None, timeout=20.0):
    cmd = ['rosrun', 'lesson_actions', 'digits_requester'] + list(args)
    if namespace:
        cmd.append('__ns:=' + namespace)
    env = dict(os.environ, ROSCONSOLE_FORMAT=LOG_FORMAT)
    start = time.monotonic()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=timeout,
                          universal_newlines=True)
    seconds = time.monotonic() - start
    lines = []
    for raw in proc.stdout.splitlines():
        severity, sep, text = COLOUR.sub('', raw).partition('|')
        if sep:
            lines.append((severity.strip(), text))
    return ClientRun(proc.returncode, lines, seconds)
