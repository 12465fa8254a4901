#!/usr/bin/env python3
"""A relay between a controller and an agent that replays a recorded session.

    replay-relay.py LISTEN_PORT AGENT_PORT PORT_FILE

Listens on 127.0.0.1 (a free port when LISTEN_PORT is 0, written to
PORT_FILE) and passes every connection through to the agent on
127.0.0.1:AGENT_PORT. On the first connection it records the controller's
requests 16 and 15 as they went on the wire; on every later one it lets the
handshake and the platform request through and sends the recorded 16 and 15
in place of the controller's own. Messages are cut by the size at the start
of their clear header; the opcode is the header's fourth word.
"""
import socket
import struct
import sys
import threading

recorded = {}
connections = 0


def read_message(sock):
    head = b""
    while len(head) < 16:
        part = sock.recv(16 - len(head))
        if not part:
            return None
        head += part
    size, _, _, opcode = struct.unpack("<iIII", head)
    if size < 16 or size > 1 << 24:
        return None
    body = b""
    while len(body) < size - 16:
        part = sock.recv(size - 16 - len(body))
        if not part:
            return None
        body += part
    return opcode, head + body


def controller_to_agent(controller, agent, replay):
    while True:
        message = read_message(controller)
        if message is None:
            break
        opcode, data = message
        if opcode in (15, 16):
            if replay and opcode in recorded:
                data = recorded[opcode]
            elif not replay:
                recorded[opcode] = data
        agent.sendall(data)
    agent.shutdown(socket.SHUT_WR)


def agent_to_controller(agent, controller):
    while True:
        data = agent.recv(65536)
        if not data:
            break
        controller.sendall(data)
    controller.shutdown(socket.SHUT_WR)


def serve(controller, agent_port):
    global connections
    replay = connections > 0
    connections += 1
    agent = socket.create_connection(("127.0.0.1", agent_port))
    back = threading.Thread(target=agent_to_controller, args=(agent, controller), daemon=True)
    back.start()
    try:
        controller_to_agent(controller, agent, replay)
    except OSError:
        pass
    back.join(timeout=30)
    controller.close()
    agent.close()


def main():
    listen_port, agent_port, port_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(4)
    with open(port_file, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    while True:
        controller, _ = listener.accept()
        serve(controller, agent_port)


main()
