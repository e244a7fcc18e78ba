#!/usr/bin/python3
"""A job-control shell reduced to one job, for the terminal tests: `job_shell.py STATUS_FD CONTROL_FD PROGRAM`.

Its standard input is the terminal. It becomes the terminal's session leader and runs PROGRAM as a foreground
job in a process group of its own, so that Ctrl-Z stops the job as it would under a shell (a process group
without a parent in its session is never stopped by it). It reports on STATUS_FD, one line each: "pid N",
"stopped", "exit N" or "signal N", and takes "fg" and "bg" on CONTROL_FD. As a shell does, it takes the terminal
back to its own process group while the job is stopped."""
import fcntl
import os
import resource
import select
import signal
import sys
import termios


def main():
    status_fd, control_fd, program = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    # a shell sets the terminal's foreground group from wherever it stands
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        try:
            os.setpgid(0, 0)
            os.tcsetpgrp(0, os.getpid())
            for sig in (signal.SIGTTOU, signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGHUP, signal.SIGTERM):
                signal.signal(sig, signal.SIG_DFL)
            # an ending by SIGQUIT leaves no core file behind
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            os.close(status_fd)
            os.close(control_fd)
            os.execv(program, [program])
        finally:
            os._exit(127)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass  # the job has done it already
    os.tcsetpgrp(0, pid)
    os.write(status_fd, b'pid %d\n' % pid)

    while True:
        if select.select([control_fd], [], [], 0.01)[0]:
            command = os.read(control_fd, 64).decode()
            try:
                if not command:
                    # the test is gone: so is its job
                    os.killpg(pid, signal.SIGKILL)
                for word in command.split():
                    if word == 'fg':
                        os.tcsetpgrp(0, pid)
                    os.killpg(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        done, status = os.waitpid(pid, os.WNOHANG | os.WUNTRACED)
        if done != pid:
            continue
        if os.WIFSTOPPED(status):
            os.tcsetpgrp(0, os.getpgrp())
            os.write(status_fd, b'stopped\n')
        elif os.WIFSIGNALED(status):
            os.write(status_fd, b'signal %d\n' % os.WTERMSIG(status))
            return
        else:
            os.write(status_fd, b'exit %d\n' % os.WEXITSTATUS(status))
            return


if __name__ == '__main__':
    main()
