#!/usr/bin/python3
"""Real peers for the feedback tests, on 127.0.0.1 only.

  peers.py certs DIR                 a test CA and a server certificate for 127.0.0.1/localhost
  peers.py smtp OUT [options]        an aiosmtpd server; each message received is one JSON line in OUT
      --tls none|starttls|implicit   --certs DIR   --auth USER:PASS   --mech PLAIN|LOGIN
      --no-auth   --drop   --silent
  peers.py web OUT [--certs DIR]     an HTTP(S) webhook; each POST is one JSON line in OUT
  peers.py proxy LOG                 tinyproxy in the foreground, logging to LOG
  peers.py parse FILE                a message file parsed by Python's email package, as JSON
  peers.py broker start|stop FILE    runs the commands above for test programs that cannot start a
                                     Linux process themselves (the Windows build under Wine); see broker()

Servers print "READY <port>" on the first line of standard output once they listen.
"""
import asyncio
import base64
import email
import email.policy
import http.server
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import warnings

warnings.simplefilter("ignore")


def certs(folder):
    os.makedirs(folder, exist_ok=True)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=folder)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Kelmora Test CA",
        "-keyout", "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
        "-out", "server.csr")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")


def server_context(folder):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    return ctx


def ready(port):
    print("READY", port, flush=True)


def append(out, record):
    with open(out, "a", encoding="utf-8") as f:
        f.write(json.dumps(record, ensure_ascii=False) + "\n")


def option(args, name, default=None):
    return args[args.index(name) + 1] if name in args else default


def smtp(out, args):
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

    tls = option(args, "--tls", "none")
    folder = option(args, "--certs")
    auth = option(args, "--auth")
    ctx = server_context(folder) if folder else None
    logins = []

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            append(out, {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                         "data": base64.b64encode(envelope.original_content).decode(),
                         "login": logins[-1] if logins else None,
                         "tls": server.transport.get_extra_info("ssl_object") is not None})
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, data):
        if not isinstance(data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user, password = data.login.decode(), data.password.decode()
        if auth and f"{user}:{password}" == auth:
            logins.append({"user": user, "mechanism": mechanism})
            return AuthResult(success=True)
        return AuthResult(success=False, handled=False)

    async def main():
        loop = asyncio.get_running_loop()
        if "--silent" in args:
            # Takes connections and never says a word.
            srv = await asyncio.start_server(lambda r, w: asyncio.sleep(3600), "127.0.0.1", 0)
        elif "--drop" in args:
            async def drop(reader, writer):
                writer.write(b"220 test ESMTP\r\n")
                await writer.drain()
                await reader.readline()
                writer.close()
            srv = await asyncio.start_server(drop, "127.0.0.1", 0)
        else:
            def factory():
                # Without TLS required for it, AUTH is offered on the plain connection too; with it
                # required and no TLS, it is never offered.
                kw = dict(hostname="localhost", authenticator=authenticator,
                          auth_require_tls="--no-auth" in args)
                mech = option(args, "--mech")
                if mech:
                    kw["auth_exclude_mechanism"] = [m for m in ("PLAIN", "LOGIN") if m != mech]
                if tls == "starttls":
                    kw.update(tls_context=ctx, require_starttls=True)
                return SMTP(Handler(), **kw)
            srv = await loop.create_server(factory, "127.0.0.1", 0, ssl=ctx if tls == "implicit" else None)
        ready(srv.sockets[0].getsockname()[1])
        await asyncio.Event().wait()

    asyncio.run(main())


def web(out, args):
    folder = option(args, "--certs")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            append(out, {"path": self.path, "headers": dict(self.headers.items()),
                         "body": base64.b64encode(body).decode()})
            if self.path.startswith("/slow"):
                time.sleep(30)
            status, answer = 200, b"1"
            if self.path.startswith("/bad"):
                status, answer = 400, "Bad payload: 説明".encode()
            elif self.path.startswith("/big"):
                status, answer = 500, b"E" * 10240
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if folder:
        server.socket = server_context(folder).wrap_socket(server.socket, server_side=True)
    ready(server.server_address[1])
    server.serve_forever()


def proxy(log):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    conf = log + ".conf"
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nLogFile \"{log}\"\nLogLevel Connect\n"
                "MaxClients 10\n")
    child = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    ready(port)
    try:
        child.wait()
    finally:
        child.kill()


def parse(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    print(json.dumps(describe(msg), ensure_ascii=False))


def describe(msg):
    parts = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        parts.append({"content_type": part.get_content_type(), "filename": part.get_filename(),
                      "disposition": part.get_content_disposition(),
                      "payload": base64.b64encode(part.get_payload(decode=True)).decode()})
    described = {"headers": [[k, str(v)] for k, v in msg.items()], "parts": parts,
                 "defects": [str(d) for d in msg.defects],
                 # What the header parsers of the email package found wrong in each header.
                 "header_defects": {k: [str(d) for d in v.defects] for k, v in msg.items() if v.defects}}
    if msg["Date"] is not None and msg["Date"].datetime is not None:
        when = msg["Date"].datetime
        days = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
        described["date"] = {"epoch": when.timestamp(), "aware": when.tzinfo is not None,
                             "weekday_ok": str(msg["Date"]).startswith(days[when.weekday()] + ", ")}
    return described


# The commands a test program may ask the broker for: the peers and the parsers, nothing else.
BROKERED = {"certs", "smtp", "web", "proxy", "parse", "parse-bytes"}


def broker(action, port_file):
    """An HTTP server on 127.0.0.1 that runs this script's commands for a test program and ends the
    servers it started when asked, or when it ends itself. "start" puts it in the background and
    returns once port_file holds "<port> <token> <pid>"; "stop" ends the one that file names.

    POST /run   {"args": [...], "input": base64}  ->  {"output": base64}   (a command to its end)
    POST /start {"args": [...]}                   ->  {"id": n, "port": p} (a server; p is 0 when it
                                                                            never said READY)
    POST /stop  {"id": n}                         ->  {}
    Every request carries the token from port_file in X-Broker-Token.
    """
    if action == "start":
        if os.path.exists(port_file):
            os.remove(port_file)
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "broker", "serve", port_file],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        for _ in range(600):
            if os.path.exists(port_file) or child.poll() is not None:
                break
            time.sleep(0.05)
        sys.exit(0 if os.path.exists(port_file) else 1)
    if action == "stop":
        try:
            with open(port_file) as f:
                pid = int(f.read().split()[2])
            os.remove(port_file)
            os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError, IndexError):
            pass
        return
    serve_broker(port_file)


def serve_broker(port_file):
    token = secrets.token_hex(16)
    servers = {}  # id -> Popen, each the leader of its own process group
    lock = threading.Lock()
    script = os.path.abspath(__file__)

    def end(child):
        try:
            os.killpg(child.pid, signal.SIGTERM)
        except OSError:
            pass
        child.wait()

    def first_line(child, seconds):
        line = []
        reader = threading.Thread(target=lambda: line.append(child.stdout.readline()), daemon=True)
        reader.start()
        reader.join(seconds)
        return line[0].decode() if line else ""

    last_request = [time.monotonic()]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, status, record):
            last_request[0] = time.monotonic()
            body = json.dumps(record).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if not secrets.compare_digest(self.headers.get("X-Broker-Token", ""), token):
                return self.answer(403, {"error": "token"})
            try:
                request = json.loads(body)
            except ValueError:
                return self.answer(400, {"error": "json"})
            args = [str(a) for a in request.get("args", [])]
            if self.path in ("/run", "/start") and (not args or args[0] not in BROKERED):
                return self.answer(400, {"error": "command"})
            if self.path == "/run":
                done = subprocess.run([sys.executable, script, *args], capture_output=True,
                                      input=base64.b64decode(request.get("input", "")))
                return self.answer(200, {"output": base64.b64encode(done.stdout).decode()})
            if self.path == "/start":
                # A group of its own, so that the proxy's tinyproxy child goes with it.
                child = subprocess.Popen([sys.executable, script, *args], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, start_new_session=True)
                # Generous: the machine may be busy; the peer says READY as soon as it listens.
                line = first_line(child, 60)
                child.stdout.close()
                with lock:
                    servers[child.pid] = child
                port = int(line.split()[1]) if line.startswith("READY ") else 0
                return self.answer(200, {"id": child.pid, "port": port})
            if self.path == "/stop":
                with lock:
                    child = servers.pop(int(request.get("id", 0)), None)
                if child:
                    end(child)
                return self.answer(200, {})
            return self.answer(404, {})

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    def quit(*_):
        threading.Thread(target=server.shutdown).start()

    signal.signal(signal.SIGTERM, quit)
    signal.signal(signal.SIGINT, quit)

    # A test run cut short never stops its broker; it goes by itself after two idle hours.
    def watch():
        while time.monotonic() - last_request[0] < 7200:
            time.sleep(60)
        quit()

    threading.Thread(target=watch, daemon=True).start()
    # Written aside and renamed, so that a reader never sees half of it.
    with open(port_file + ".new", "w") as f:
        f.write(f"{server.server_address[1]} {token} {os.getpid()}\n")
    os.replace(port_file + ".new", port_file)
    try:
        server.serve_forever()
    finally:
        with lock:
            left = list(servers.values())
        for child in left:
            end(child)


if __name__ == "__main__":
    cmd, rest = sys.argv[1], sys.argv[2:]
    if cmd == "certs":
        certs(rest[0])
    elif cmd == "smtp":
        smtp(rest[0], rest[1:])
    elif cmd == "web":
        web(rest[0], rest[1:])
    elif cmd == "proxy":
        proxy(rest[0])
    elif cmd == "parse":
        parse(rest[0])
    elif cmd == "broker":
        broker(rest[0], rest[1])
    elif cmd == "parse-bytes":
        msg = email.message_from_bytes(base64.b64decode(sys.stdin.read()), policy=email.policy.default)
        print(json.dumps(describe(msg), ensure_ascii=False))
