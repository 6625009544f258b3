#!/usr/bin/python3
"""The Trelvo platform test double.

Serves the platform's REST endpoints (sign-in, keys, patients, calendar,
encounters, medical records, files, feeds) on loopback with its own
implementation of the encrypted formats, plus a control interface under
/_test/. Prints "port N" on its first line, then serves until it receives
SIGTERM or SIGINT. See README.md in this folder.
"""

import argparse
import json
import os
import signal
import sys
import threading

# Started from the source tree by tests: leave no compiled files there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from trelvo_double import seed  # noqa: E402
from trelvo_double.server import DoubleServer  # noqa: E402
from trelvo_double.store import Store  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description="Trelvo platform test double")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default 0: any free port)")
    parser.add_argument("--seed", action="append", default=[], metavar="FILE",
                        help="seed JSON file to load at start-up (may be given more than once)")
    parser.add_argument("--base-path", default="/",
                        help="path under which the platform's relative endpoints are served (default /)")
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="also stop when standard input reaches its end (when the test holding the pipe ends)")
    args = parser.parse_args(argv)

    store = Store()
    for path in args.seed:
        with open(path, encoding="utf-8") as f:
            try:
                seed.apply(store, json.load(f))
            except (ValueError, KeyError, TypeError) as e:
                print("seed %s refused: %s" % (path, e), file=sys.stderr)
                return 2
    srv = DoubleServer((args.host, args.port), store, args.base_path, args.verbose)

    def stop(signum, frame):
        # A second signal (the stdin watcher's own, or a test's right behind
        # it) may come while the interpreter shuts down, where Python has put
        # back the default action and it would kill the process: once
        # stopping, further ones are ignored.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_with_stdin:
        def watch():
            # The file descriptor itself: a daemon thread blocked in the
            # buffered reader would hold its lock at interpreter shutdown,
            # and Python aborts then instead of exiting.
            while os.read(0, 65536):
                pass
            os.kill(os.getpid(), signal.SIGTERM)
        threading.Thread(target=watch, daemon=True).start()
    print("port %d" % srv.port, flush=True)
    try:
        srv.serve_forever(poll_interval=0.2)
    except SystemExit:
        pass
    finally:
        srv.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
