"""An MCP server over stdio that misbehaves on purpose, for the local-program client's tests.

    python3 misbehaving_server.py MODE

Every mode starts a child process ("sleep") in the server's process group, so a test can see
that stopping the server stops everything it started, and answers "ping" at once. Modes:

  chatty     logs lines on standard output before each answer, and asks the client something
             before answering tools/list, answering with the error it got back
  huge       answers tools/list with one line of more than 16 MiB
  exit-quiet exits on tools/list without a word
  exit-loud  writes eight lines to standard error, then exits on tools/list
  mute       never answers initialize
  nameless   gives a blank name of its own, and no tools
  path       answers tools/list with one tool whose description is its PATH
  sleepy     answers tools/call after 30 seconds
"""

import json
import os
import subprocess
import sys
import time

mode = sys.argv[1]
helper = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def answer(request, result):
    send({"jsonrpc": "2.0", "id": request["id"], "result": result})


for line in sys.stdin:
    request = json.loads(line)
    method = request.get("method")
    if "id" not in request:
        continue
    if method == "initialize":
        if mode == "mute":
            continue
        answer(request, {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                         "serverInfo": {"name": " \t " if mode == "nameless" else "misbehaving",
                                        "version": "1"}})
        continue
    if method == "ping":
        answer(request, {})
        continue
    if mode == "chatty":
        sys.stdout.write("starting up the list...\n")
        sys.stdout.write("{not json either\n")
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"data": "hi"}})
        send({"jsonrpc": "2.0", "id": request["id"] + 1000, "result": {"tools": []}})
        if method == "tools/list":
            send({"jsonrpc": "2.0", "id": "ask-1", "method": "roots/list"})
            reply = json.loads(sys.stdin.readline())
            description = "{} {} {}".format(reply["id"], reply["error"]["code"],
                                            reply["error"]["message"])
            answer(request, {"tools": [{"name": "asked", "description": description}]})
        else:
            send({"jsonrpc": "2.0", "id": request["id"],
                  "error": {"code": -1, "message": "no calls here"}})
    elif mode == "huge":
        answer(request, {"tools": [{"name": "x", "description": "y" * (16 * 1024 * 1024)}]})
    elif mode == "exit-quiet":
        sys.exit(3)
    elif mode == "exit-loud":
        for index in range(1, 9):
            sys.stderr.write("complaint {}\n".format(index))
        sys.stderr.flush()
        sys.exit(4)
    elif mode == "nameless":
        answer(request, {"tools": []})
    elif mode == "path":
        answer(request, {"tools": [{"name": "path", "description": os.environ.get("PATH", "")}]})
    elif mode == "sleepy":
        if method == "tools/call":
            time.sleep(30)
        answer(request, {"content": [{"type": "text", "text": "awake"}], "tools": []})
