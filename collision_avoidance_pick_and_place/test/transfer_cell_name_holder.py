#!/usr/bin/python3
"""Stand-in for a task node that already runs under the name "/transfer_cell" and does not go away: it registers
under that name with an XML-RPC server of its own and then, with the argument "silent", answers nothing (as a node
stopped with SIGSTOP), or, with "stubborn", answers getPid with its process id and ignores a shutdown request.
It runs until it is ended."""
import os
import signal
import socket
import sys
import threading
from xmlrpc.server import SimpleXMLRPCServer

import rosgraph
import rosgraph.network

NAME = '/transfer_cell'


def main():
    mode = sys.argv[1]
    host = rosgraph.network.get_host_name()
    if mode == 'silent':
        # connections are taken (the kernel accepts them) and never read
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(('', 0))
        server.listen(16)
        port = server.getsockname()[1]
    else:
        server = SimpleXMLRPCServer(('', 0), logRequests=False, allow_none=True)
        server.register_function(lambda caller: [1, '', os.getpid()], 'getPid')
        server.register_function(lambda caller, reason='': [1, 'ignored', 0], 'shutdown')
        server.register_function(lambda caller, topic, publishers: [1, '', 0], 'publisherUpdate')
        port = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    uri = 'http://%s:%d/' % (host, port)
    rosgraph.Master(NAME).registerPublisher('/transfer_cell_name_holder', 'std_msgs/Empty', uri)
    print('holding %s at %s' % (NAME, uri), flush=True)
    signal.sigwait({signal.SIGINT, signal.SIGTERM})


if __name__ == '__main__':
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    main()
