"""Starts and stops the simulated cell on a ROS master of its own (the demo and the cycle benchmark)."""
import os
import signal
import socket
import subprocess
import time

PACKAGE = 'collision_avoidance_pick_and_place'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_for_peers(timeout):
    """Waits until the planning node, the recognition service and the gripper action are offered."""
    import rosgraph
    master = rosgraph.Master('/cell_runner')
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            state = master.getSystemState()
            services = {name for name, _ in state[2]}
            topics = {name for name, _ in state[0]}
            if ({'/target_recognition', '/plan_kinematic_path'} <= services
                    and '/grasp_execution_action/status' in topics):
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


def start_cell(args, log_name):
    """Starts simulated_cell.launch without the task node on a fresh master; this process's
    environment then points at that master. Returns the launch process, its log file and the
    environment."""
    port = free_port()
    os.environ.update(ROS_MASTER_URI='http://127.0.0.1:%d' % port, ROS_HOSTNAME='127.0.0.1')
    env = dict(os.environ)
    log_dir = env.get('ROS_LOG_DIR', '/tmp')
    os.makedirs(log_dir, exist_ok=True)
    launch_log = open(os.path.join(log_dir, log_name), 'w')
    launch = subprocess.Popen(['roslaunch', '-p', str(port), PACKAGE, 'simulated_cell.launch', 'run_task:=false']
                              + list(args), stdout=launch_log, stderr=subprocess.STDOUT, env=env,
                              start_new_session=True)
    return launch, launch_log, env
