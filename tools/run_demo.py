#!/usr/bin/python3
"""Runs one simulated pick-and-place cycle: starts the simulated cell on a ROS master of its
own, runs transfer_cell in the foreground, prints its lines and a closing verdict, ends every
process it started, and exits with transfer_cell's exit code.

Arguments are roslaunch arguments of simulated_cell.launch (box_x:=0.5 rviz:=true ...).
Called by ./cell demo.
"""
import os
import signal
import socket
import subprocess
import sys
import time

PACKAGE = 'collision_avoidance_pick_and_place'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_for_peers(deadline):
    """Waits until the recognition service and the gripper action are offered."""
    import rosgraph
    master = rosgraph.Master('/cell_demo')
    while time.time() < deadline:
        try:
            state = master.getSystemState()
            services = {name for name, _ in state[2]}
            topics = {name for name, _ in state[0]}
            if '/target_recognition' in services and '/grasp_execution_action/status' in topics:
                return True
        except (socket.error, OSError, rosgraph.masterapi.Error):
            pass
        time.sleep(0.2)
    return False


def stop(proc, timeout=15.0):
    if proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGINT)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def verdict(code, lines):
    placed = [i for i, l in enumerate(lines) if 'Place Move 2 Succeeded' in l]
    cycle_done = bool(placed) and any('Move wait Succeeded' in l for l in lines[placed[-1]:])
    if code == 0 and cycle_done:
        return 'Pick-and-place cycle succeeded'
    return 'Pick-and-place cycle failed (transfer_cell exit code %d)' % code


def main(args):
    rviz = 'rviz:=true' in args
    port = free_port()
    env = dict(os.environ, ROS_MASTER_URI='http://127.0.0.1:%d' % port, ROS_HOSTNAME='127.0.0.1')
    os.environ.update(env)
    log_dir = env.get('ROS_LOG_DIR', '/tmp')
    os.makedirs(log_dir, exist_ok=True)
    launch_log = open(os.path.join(log_dir, 'cell_demo_launch.log'), 'w')
    print('== starting the simulated cell (its nodes log to %s)' % launch_log.name, flush=True)
    launch = subprocess.Popen(['roslaunch', '-p', str(port), PACKAGE, 'simulated_cell.launch', 'run_task:=false']
                              + args, stdout=launch_log, stderr=subprocess.STDOUT, env=env,
                              start_new_session=True)
    code = 1
    try:
        if not wait_for_peers(time.time() + 120.0):
            print('== the cell did not come up; see %s' % launch_log.name, flush=True)
            return 1
        print('== running transfer_cell', flush=True)
        task = subprocess.Popen(['rosrun', PACKAGE, 'transfer_cell'], stdout=subprocess.PIPE,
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
