#!/usr/bin/python3
"""Runs one simulated pick-and-place cycle: starts the simulated cell on a ROS master of its
own, runs transfer_cell in the foreground, prints its lines and a closing verdict, ends every
process it started, and exits with transfer_cell's exit code.

Arguments are roslaunch arguments of simulated_cell.launch (box_x:=0.5 rviz:=true ...).
Called by ./cell demo.
"""
import os
import subprocess
import sys

from cell_runner import PACKAGE, start_cell, stop, wait_for_peers


def verdict(code, lines):
    placed = [i for i, l in enumerate(lines) if 'Place Move 2 Succeeded' in l]
    cycle_done = bool(placed) and any('Move wait Succeeded' in l for l in lines[placed[-1]:])
    if code == 0 and cycle_done:
        return 'Pick-and-place cycle succeeded'
    return 'Pick-and-place cycle failed (transfer_cell exit code %d)' % code


def main(args):
    rviz = 'rviz:=true' in args
    launch, launch_log, env = start_cell(args, 'cell_demo_launch.log')
    print('== starting the simulated cell (its nodes log to %s)' % launch_log.name, flush=True)
    code = 1
    try:
        if not wait_for_peers(120.0):
            print('== the cell did not come up; see %s' % launch_log.name, flush=True)
            return 1
        print('== running transfer_cell', flush=True)
        task = subprocess.Popen(['stdbuf', '-oL', '-eL', 'rosrun', PACKAGE, 'transfer_cell'], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=env, text=True, bufsize=1)
        lines = []
        for line in task.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            if line.strip():
                lines.append(line.strip())
        code = task.wait()
        print(verdict(code, lines), flush=True)
        if rviz and launch.poll() is None:
            print('== rviz shows the cell; close it or press Ctrl-C to end', flush=True)
            try:
                launch.wait()
            except KeyboardInterrupt:
                pass
        return code
    except KeyboardInterrupt:
        return 130
    finally:
        stop(launch)
        launch_log.close()


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
