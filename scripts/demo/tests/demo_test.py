#!/usr/bin/python3
"""The demo as a newcomer meets it: scripts/run.sh lays out and runs a demo
installation (in a temporary folder, with a database of its own) on the port
given with --port or MORVANTA_DEMO_PORT, and its start page works in a real
browser (headless Chromium driven by Selenium).

    demo_test.py run-port   the port, a kept settings.ini, the start page's files,
                            the script services, a journal without errors
    demo_test.py browser    a visitor, the demo user and the web administrator:
                            every button shown answers; every pupil row shown
    demo_test.py peers      --with-peers: the fake peer's address printed, each
                            request to it printed; an unknown scenario refused;
                            a scenario's settings taken back after its run, also
                            one cut short; Ctrl-C names the tasks it cut short
    demo_test.py regional   --regional: the second installation in its own folder
                            with its own regional database
    demo_test.py database   scripts/demo/database.sh: a creation cut short is made
                            again; a folder the database server cannot enter is
                            named

Needs the Firebird server of scripts/test.sh on 127.0.0.1:3050. The browser
case exits 77 (skipped) with the reason when no browser engine is installed.
"""
import http.cookiejar
import json
import os
import random
import re
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DEMO_PASSWORD = "demo-Velistra-2026"
SKIPPED = 77
STOP_SECONDS = 20
# Every wait ends a little before ctest's own limit for the case (given in
# MORVANTA_TEST_TIMEOUT), so that a run that is too slow says what it was
# waiting for instead of being killed silently.
LIMIT_SECONDS = float(os.environ.get("MORVANTA_TEST_TIMEOUT") or 300)
DEADLINE = time.monotonic() + LIMIT_SECONDS - min(30, LIMIT_SECONDS / 10)
FOLDER_PREFIX = "morvanta-demo-test-"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    """A free port below the range the system hands to outgoing connections
    and bind(0), where no client socket can take it before the demo binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            end = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        end = 0
    candidates = list(range(10000, end))
    random.shuffle(candidates)
    for port in candidates[:1000]:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                pass
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ini_value(path, section, key):
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                current = line.lower()
            elif current == "[" + section.lower() + "]" and "=" in line:
                name, value = line.split("=", 1)
                if name.strip().lower() == key.lower():
                    return value.strip()
    return None


def firebird_password():
    return subprocess.run([os.path.join(ROOT, "scripts/firebird.sh"), "password"],
                          check=True, capture_output=True, text=True).stdout.strip()


class Demo:
    """One scripts/run.sh in a folder of its own, stopped as its console asks:
    with a key on its standard input."""

    def __init__(self, folder, regional=False):
        self.folder = folder
        self.name = "demo-regional" if regional else "demo"
        self.database = os.path.join(folder, "rdb" if regional else "db", "BASE.FDB")
        self.process = None
        self.log_path = None
        self.port = None

    def start(self, args=(), env_port=None):
        env = dict(os.environ, MORVANTA_DEMO=os.path.join(self.folder, "demo"),
                   MORVANTA_DEMO_DB=os.path.join(self.folder, "db", "BASE.FDB"),
                   MORVANTA_DEMO_REGIONAL_DB=os.path.join(self.folder, "rdb", "BASE.FDB"))
        env.pop("MORVANTA_DEMO_PORT", None)
        if env_port is not None:
            env["MORVANTA_DEMO_PORT"] = str(env_port)
        self.log_path = os.path.join(self.folder, "run-%d.log" % time.monotonic_ns())
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([os.path.join(ROOT, "scripts/run.sh"), *args],
                                            stdin=subprocess.PIPE, stdout=log,
                                            stderr=subprocess.STDOUT, env=env,
                                            start_new_session=True)
        # For the next run's sweep, should this one be killed.
        with open(os.path.join(self.folder, "demo.pgid"), "a", encoding="ascii") as f:
            f.write("%d\n" % self.process.pid)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()[-4000:]

    def settings(self):
        return os.path.join(self.folder, self.name, "settings.ini")

    def journal(self, name="0000.log"):
        with open(os.path.join(self.folder, self.name, "logs", name), encoding="utf-8",
                  errors="replace") as f:
            return f.read()

    def query(self, sql):
        """The words isql prints for sql on the demo's database."""
        return subprocess.run(
            ["isql-fb", "-q"], capture_output=True, text=True, timeout=30,
            input="connect '127.0.0.1/3050:%s' user 'SYSDBA' password '%s';\n%s\n"
            % (self.database, firebird_password(), sql)).stdout.split()

    def prepared(self):
        """Whether the server has made its sign-in procedures (at its first
        read of the task table, just after the listeners open)."""
        return self.query("select count(*) from RDB$PROCEDURES where "
                          "RDB$PROCEDURE_NAME = 'VERIFY_USER2';")[-1:] == ["1"]

    def wait_up(self, port):
        """Waits until the start page answers on the port and the database is
        prepared, or run.sh ends. run.sh first installs packages, builds and
        makes the database, which on a busy machine takes minutes: the wait
        lasts as long as the case may."""
        self.port = port
        started = time.monotonic()
        while time.monotonic() < DEADLINE:
            if self.process.poll() is not None:
                raise Failure("run.sh ended with %d:\n%s" % (self.process.returncode, self.log()))
            try:
                with urllib.request.urlopen(self.url("/"), timeout=5) as reply:
                    if reply.status == 200 and self.prepared():
                        return
            except OSError:
                pass
            time.sleep(0.2)
        raise Failure("the demo did not answer on port %d within %d s (%s); run.sh printed:\n%s"
                      % (port, time.monotonic() - started,
                         "the server had started" if "Demo installation:" in self.log()
                         else "run.sh had not started the server yet", self.log()))

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if not self.process or self.process.poll() is not None:
            return
        try:
            self.process.stdin.write(b"q")
            self.process.stdin.close()
            self.process.wait(STOP_SECONDS)
        except (OSError, subprocess.TimeoutExpired):
            self.kill()
            raise Failure("run.sh did not end after a key:\n" + self.log())

    def interrupt(self):
        """Ctrl-C in run.sh's console: SIGINT to every process of it."""
        os.killpg(self.process.pid, signal.SIGINT)
        try:
            self.process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure("run.sh did not end after Ctrl-C:\n" + self.log())

    def wait_log(self, text):
        """Waits until run.sh has printed text."""
        while text not in self.log():
            if self.process.poll() is not None:
                raise Failure("run.sh ended with %d before it printed %r:\n%s"
                              % (self.process.returncode, text, self.log()))
            check(time.monotonic() < DEADLINE, "run.sh did not print %r:\n%s" % (text, self.log()))
            time.sleep(0.2)

    def kill(self):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def clean(self, failed=False):
        """Drops the demo's databases and removes the folder. After a failure
        the demo is ended at once: the failure's own message is the one told."""
        try:
            if failed:
                self.kill()
            else:
                self.stop()
        finally:
            remove_folder(self.folder)


def remove_folder(folder):
    """Drops the databases of a demo folder and removes it."""
    password = firebird_password()
    for name in ("db/BASE.FDB", "db/BIN.FDB", "db/BLOB.FDB", "rdb/BASE.FDB", "rdb/BIN.FDB",
                 "rdb/BLOB.FDB"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            subprocess.run(["isql-fb", "-q"], input="connect '127.0.0.1/3050:%s' user "
                           "'SYSDBA' password '%s';\ndrop database;\n" % (path, password),
                           text=True, capture_output=True, timeout=30)
    shutil.rmtree(folder, ignore_errors=True)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def sweep_leftovers():
    """A case that ctest killed at its limit left its folder, its databases
    and its demo (run.sh runs in a session of its own) behind: the folder
    names the case's process, and the demo's process group is in it."""
    base = tempfile.gettempdir()
    for name in os.listdir(base):
        match = re.fullmatch(re.escape(FOLDER_PREFIX) + r"(\d+)-\w+", name)
        if not match or alive(int(match.group(1))):
            continue
        folder = os.path.join(base, name)
        try:
            with open(os.path.join(folder, "demo.pgid"), encoding="ascii") as f:
                for line in f:
                    try:
                        os.killpg(int(line), signal.SIGKILL)
                    except (ValueError, OSError):
                        pass
        except OSError:
            pass
        remove_folder(folder)


def new_folder():
    folder = tempfile.mkdtemp(prefix="%s%d-" % (FOLDER_PREFIX, os.getpid()))
    # The database server's own user reaches the database folder below it.
    os.chmod(folder, 0o711)
    return folder


def fetch(url, data=None, opener=None):
    request = urllib.request.Request(url, data=data)
    try:
        with (opener or urllib.request.build_opener()).open(request, timeout=20) as reply:
            return reply.status, reply.headers.get("Content-Type", ""), reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read()


def admin_opener(demo):
    """A cookie session of the demo's web administrator."""
    admin = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(
        http.cookiejar.CookieJar()))
    request = urllib.request.Request(demo.url("/login"), json.dumps(
        {"name": "admin", "password": ini_value(demo.settings(), "System", "AuthPassword")}
    ).encode(), {"Content-Type": "application/json"})
    with admin.open(request, timeout=20) as reply:
        check(reply.status == 200, "administrator sign-in: %d" % reply.status)
    return admin


def poll_job(demo, admin, body, what):
    """Polls the job of a process reply until its JSON message says "done" or
    carries an error; the last message."""
    job = json.loads(body)["process_id"]
    deadline = time.monotonic() + 60
    while True:
        status, _, body = fetch(demo.url(
            "/webservice/heartbeat/execute?action=process&id=" + job), None, admin)
        check(status == 200, "poll: %d %r" % (status, body))
        reply = json.loads(body)
        message = json.loads(reply.get("process", reply)["message"] or "{}")
        if message.get("progress") == "done" or "error" in message:
            return message
        check(time.monotonic() < deadline, "the %s did not end: %r" % (what, message))
        time.sleep(0.1)


def export_institution(demo):
    """The web administrator exports the demo institution, polls the job to
    "done" and unpacks the package under the demo's package password; the
    package's path."""
    admin = admin_opener(demo)
    status, _, body = fetch(demo.url("/webservice/app.odb/execute?action=gexport"), None, admin)
    check(status == 200, "gexport: %d %r" % (status, body))
    message = poll_job(demo, admin, body, "export")
    check(message == {"progress": "done", "name": "Школа A B C"}, "export: %r" % message)
    status, content_type, package = fetch(
        demo.url("/webservice/app.odb/execute?action=gexport&output=file"), None, admin)
    check(status == 200 and content_type.startswith("application/octet-stream"),
          "package: %d %s" % (status, content_type))
    path = os.path.join(demo.folder, "package.exp")
    with open(path, "wb") as f:
        f.write(package)
    unzipped = subprocess.run(
        ["unzip", "-P", ini_value(demo.settings(), "System", "InstitutionPackagePassword"),
         "-p", path, "VALS.TXT"], capture_output=True, timeout=30)
    check(unzipped.returncode == 0 and "Петрова".encode() in unzipped.stdout,
          "unzip: %d %r" % (unzipped.returncode, unzipped.stderr))
    return path


def import_institution(demo, path):
    """The regional web administrator uploads the package and polls the
    import to "done"; its import log names every table."""
    admin = admin_opener(demo)
    boundary = "demo-package-boundary"
    with open(path, "rb") as f:
        form = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"package.exp\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode()
                + f.read() + ("\r\n--%s--\r\n" % boundary).encode())
    upload = urllib.request.Request(
        demo.url("/webservice/app.odb/execute?action=gimport"), data=form,
        headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
    with admin.open(upload, timeout=20) as reply:
        body = reply.read()
    message = poll_job(demo, admin, body, "import")
    check(message.get("progress") == "done" and message.get("result", "").endswith("/0"),
          "import: %r" % message)
    folder = os.path.join(demo.folder, demo.name, "htdata-in", "gexport")
    logs = [name for name in os.listdir(folder) if name.startswith("7801_")]
    check(len(logs) == 1, "import logs: %r" % os.listdir(folder))
    with open(os.path.join(folder, logs[0]), encoding="utf-8") as f:
        log = f.read()
    check("Таблица SCHEDULE_ITEMS: загружено 1 строк" in log, "import log:\n" + log)


def run_port():
    demo = Demo(new_folder())
    try:
        # A new installation takes its port from the environment.
        first = free_port()
        demo.start(env_port=first)
        demo.wait_up(first)
        check(ini_value(demo.settings(), "System", "Port") == str(first),
              "settings.ini does not hold Port=%d" % first)
        status, _, page = fetch(demo.url("/"))
        page = page.decode("utf-8")
        check("var userdata" in page, "the start page carries no user data:\n" + page)
        # Every file the start page loads is there.
        for path, kind in (("/style/main.css", "text/css"), ("/js/main.js", "javascript"),
                           ("/images/favicon.png", "image/png")):
            check(re.search(re.escape(path) + r"\?\d+", page), path + " is not on the start page")
            status, content_type, _ = fetch(demo.url(path))
            check(status == 200 and kind in content_type,
                  "%s answered %d %s" % (path, status, content_type))

        # The demo user's script services.
        jar = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(
            http.cookiejar.CookieJar()))
        status, _, body = fetch(demo.url("/login"), urllib.parse.urlencode(
            {"user-name": "demo", "user-password": DEMO_PASSWORD}).encode(), jar)
        check(status == 200 and json.loads(body) == {"result": True}, "sign-in: %r" % body)
        status, _, body = fetch(demo.url("/webservice/app.demo/execute?action=profile"), b"", jar)
        check(status == 200 and json.loads(body) == {
            "id": "1", "level": "1", "login": "demo", "name": "Демонстрационный пользователь"},
            "profile: %d %r" % (status, body))
        status, _, body = fetch(demo.url(
            "/webservice/app.demo/execute?action=report&from=2014-01-01&to=2014-12-31"), None, jar)
        check(status == 200, "report: %d %r" % (status, body))
        names = re.findall(r'"name":"([^"]+)"', body.decode("utf-8"))
        check(names == ["Григорьева Мария Ивановна", "Егорова Софья Николаевна",
                        "Васильев Илья Олегович"], "report: %r" % body)
        # The demo test downloads as an exam container under the demo's own pass phrase.
        check(len(ini_value(demo.settings(), "System", "ExamContainerPassphrase")) == 24,
              "settings.ini holds no 24-character ExamContainerPassphrase")
        status, _, body = fetch(demo.url(
            "/webservice/app.test_plan/execute?action=export&id=1001"), None, jar)
        check(status == 200 and body[:8] == b"RSXFILE1", "export: %d %r" % (status, body[:200]))
        # ... and uploads back, answering its import log.
        boundary = "demo-exam-boundary"
        form = (("--%s\r\nContent-Disposition: form-data; name=\"f\"; filename=\"exam1001.rsx\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode()
                + body + ("\r\n--%s--\r\n" % boundary).encode())
        upload = urllib.request.Request(
            demo.url("/webservice/app.test_plan/execute?action=import"), data=form,
            headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        with jar.open(upload, timeout=20) as reply:
            answer = reply.read().decode("utf-8")
        check("Назначено вариантов: 0" in answer, "import: %r" % answer)
        export_institution(demo)
        demo.stop()
        journal = demo.journal()
        check("Ошибка" not in journal, "the journal of a clean start holds errors:\n" + journal)

        # A settings.ini edited beforehand is kept; --port only changes the port.
        with open(demo.settings(), "a", encoding="utf-8") as f:
            f.write("; kept by the administrator\n")
        password = ini_value(demo.settings(), "System", "AuthPassword")
        second = free_port()
        demo.start(["--port", str(second)], env_port=first)
        demo.wait_up(second)
        check(ini_value(demo.settings(), "System", "Port") == str(second),
              "--port did not replace the port")
        check(ini_value(demo.settings(), "System", "AuthPassword") == password,
              "the administrator's password changed")
        with open(demo.settings(), encoding="utf-8") as f:
            check("; kept by the administrator\n" in f.read(), "settings.ini was not kept")
        check(ini_value(demo.settings(), "Databases", "Port") == "3050",
              "the database port changed")
        demo.stop()

        # A wrong port is refused before anything is laid out.
        wrong = subprocess.run([os.path.join(ROOT, "scripts/run.sh"), "--port", "65536"],
                               capture_output=True, text=True, timeout=30)
        check(wrong.returncode == 2 and "65536" in wrong.stderr,
              "--port 65536: %d %s" % (wrong.returncode, wrong.stderr))
    finally:
        demo.clean(failed=sys.exc_info()[0] is not None)


def peers():
    unknown = subprocess.run([os.path.join(ROOT, "scripts/run.sh"), "--with-peers", "example,nope"],
                             capture_output=True, text=True, timeout=30)
    check(unknown.returncode == 1 and "nope" in unknown.stderr and "example" in unknown.stderr,
          "an unknown scenario: %d %s" % (unknown.returncode, unknown.stderr))
    demo = Demo(new_folder())
    try:
        port = free_port()
        demo.start(["--port", str(port), "--with-peers", "example"])
        demo.wait_up(port)
        found = re.search(r"^example: (http://127\.0\.0\.1:\d+)$", demo.log(), re.M)
        check(found, "no peer address printed:\n" + demo.log())
        status, _, body = fetch(found.group(1) + "/hello")
        check(status == 200 and "Здравствуйте" in body.decode("utf-8"),
              "the peer answered %d %r" % (status, body))
        check(fetch(found.group(1) + "/hello")[0] == 503, "the second reply is not the 503")
        deadline = time.monotonic() + 10
        while "[example] GET /hello -> 503" not in demo.journal("peers.log"):
            check(time.monotonic() < deadline, "peers.log:\n" + demo.journal("peers.log"))
            time.sleep(0.1)
        check("[example] GET /hello -> 200" in demo.log(), "the console:\n" + demo.log())
        demo.stop()
        check("taken back" not in demo.log(), "a scenario without settings took some back:\n"
              + demo.log())

        # A scenario's settings hold for its run only. A key set before comes
        # back with its value, a key that was missing goes again.
        with open(demo.settings(), encoding="utf-8") as f:
            plain = f.read().replace("[System]\n", "[System]\nMaxApiBase=http://kept.example\n", 1)
        with open(demo.settings(), "w", encoding="utf-8") as f:
            f.write(plain)

        def without_port(text):  # each run below writes its own
            return [line for line in text.splitlines() if not line.startswith("Port=")]
        undo = demo.settings() + ".before-peers"
        # The port is taken, so the server runs without its listener and the
        # scenario's task waits for it while Ctrl-C comes.
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen(1)
            demo.start(["--port", str(taken.getsockname()[1]), "--with-peers", "max"])
            demo.wait_log("peers: once the server at")
            demo.wait_log("Ошибка создания HTTP сервера")
            check(ini_value(demo.settings(), "System", "MaxLocalRelay"),
                  "the scenario's settings were not written")
            demo.interrupt()
        cut = "peers: the demo stopped before these tasks ended: [max] задача velistra.dnevnik2018:max"
        check(cut in demo.log(), "Ctrl-C: the console:\n" + demo.log())
        check(cut in demo.journal("peers.log"), "Ctrl-C: peers.log:\n" + demo.journal("peers.log"))
        with open(demo.settings(), encoding="utf-8") as f:
            after = f.read()
        check(without_port(after) == without_port(plain) and not os.path.exists(undo),
              "the settings after the scenario:\n%s\nbefore it:\n%s" % (after, plain))

        # A run killed outright leaves them for the next start to take back.
        demo.start(["--port", str(free_port()), "--with-peers", "max"])
        demo.wait_log("settings.ini: [System] MaxLocalRelay=")
        demo.kill()
        check(ini_value(demo.settings(), "System", "MaxLocalRelay"), "the killed run's settings")
        port = free_port()
        demo.start(["--port", str(port)])
        demo.wait_up(port)
        check("settings.ini: the peers' settings taken back" in demo.log(), demo.log())
        check(ini_value(demo.settings(), "System", "MaxApiBase") == "http://kept.example"
              and ini_value(demo.settings(), "System", "MaxLocalRelay") is None
              and not os.path.exists(undo), "the settings after a killed run:\n"
              + open(demo.settings(), encoding="utf-8").read())
        demo.stop()
    finally:
        demo.clean(failed=sys.exc_info()[0] is not None)


def regional():
    demo = Demo(new_folder(), regional=True)
    school = Demo(demo.folder)
    try:
        # The institution's package, from the demo beside it (whose package
        # password the regional demo takes).
        school_port = free_port()
        school.start(["--port", str(school_port)])
        school.wait_up(school_port)
        package = export_institution(school)
        school.stop()
        port = free_port()
        demo.start(["--regional", "--port", str(port)])
        demo.wait_up(port)
        check(ini_value(demo.settings(), "System", "Port") == str(port),
              "the regional settings.ini does not hold Port=%d" % port)
        check(demo.query("select OBJ_TYPE_ID from LINKS where PARENT_ID is null;")[-1:] == ["111"],
              "the regional database has no root of type 111")
        check(demo.query("select GEN from GEN;")[-1:] == ["2"], "the regional GEN is not 2")
        check(os.path.exists(os.path.join(demo.folder, "demo-regional", "certificates",
                                          "2.public")), "no key pair of installation 2")
        # The list of tests an institution's client asks for.
        envelope = ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" '
                    'xmlns:wsdl="http://integration.velistra.school/ws"><soap:Header><login/>'
                    '<password/></soap:Header><soap:Body><wsdl:syncRequest><exam_id>all</exam_id>'
                    '<ou_id>1</ou_id></wsdl:syncRequest></soap:Body></soap:Envelope>')
        request = urllib.request.Request(
            demo.url("/webservice/app.test_plan/execute"), data=envelope.encode(),
            headers={"SOAPAction": "sync_list", "Content-Type": "text/xml; charset=utf-8"})
        with urllib.request.urlopen(request, timeout=20) as reply:
            answer = reply.read().decode("utf-8")
        check("<exam><id>1001</id><date_modify>2026-01-12T09:00:00</date_modify></exam>" in answer,
              "sync_list: %r" % answer)
        import_institution(demo, package)
        demo.stop()
        check("Ошибка" not in demo.journal(), "the regional journal holds errors:\n"
              + demo.journal())
    finally:
        failed = sys.exc_info()[0] is not None
        if failed:
            school.kill()
        demo.clean(failed)


def make_database(folder, path_dirs=()):
    """scripts/demo/database.sh for a demo folder and the database below it,
    with path_dirs first on PATH; the finished process."""
    demo = os.path.join(folder, "demo")
    os.makedirs(demo, exist_ok=True)
    settings = os.path.join(demo, "settings.ini")
    if not os.path.exists(settings):
        with open(settings, "w", encoding="utf-8") as f:
            f.write("[System]\nPort=8080\n")
    env = dict(os.environ, MORVANTA_DEMO_DB=os.path.join(folder, "db", "BASE.FDB"),
               PATH=os.pathsep.join([*path_dirs, os.environ.get("PATH", "")]))
    return subprocess.run([os.path.join(ROOT, "scripts/demo/database.sh"), demo], env=env,
                          capture_output=True, text=True,
                          timeout=max(30, DEADLINE - time.monotonic()))


def database():
    folder = new_folder()
    closed = tempfile.mkdtemp(prefix="%s%d-" % (FOLDER_PREFIX, os.getpid()))
    try:
        # Ctrl-C while the new database is being filled: the next run makes it
        # whole instead of taking the half-made file for a made database.
        wrappers = os.path.join(folder, "bin")
        os.makedirs(wrappers)
        isql = shutil.which("isql-fb")
        check(isql, "no isql-fb")
        with open(os.path.join(wrappers, "isql-fb"), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\ncase " $* " in *" -i "*) exit 130 ;; esac\nexec %s "$@"\n' % isql)
        os.chmod(os.path.join(wrappers, "isql-fb"), 0o755)
        cut = make_database(folder, [wrappers])
        check(cut.returncode != 0, "the cut run went on:\n" + cut.stdout + cut.stderr)
        made = make_database(folder)
        check(made.returncode == 0, "the run after the cut one failed:\n" + made.stdout + made.stderr)
        demo = Demo(folder)
        check(demo.query("select count(*) from DEMO_PUPILS;")[-1:] == ["6"],
              "the pupils are missing")
        check(demo.query("select count(*) from DEMO_SQL_FILES where NAME = "
                         "'scripts/demo/statistics.sql';")[-1:] == ["1"],
              "the school set was not applied")
        check(sorted(os.listdir(os.path.join(folder, "db"))) == ["BASE.FDB", "BIN.FDB", "BLOB.FDB"],
              "the database folder holds %r" % os.listdir(os.path.join(folder, "db")))

        # A folder on the way that the database server's user cannot enter
        # (mkdtemp's 0700) is named, with what to do, and nothing is made.
        refused = make_database(closed)
        check(refused.returncode == 1 and refused.stdout == ""
              and "cannot enter %s," % closed in refused.stderr
              and "setfacl -m u:firebird:x %s" % closed in refused.stderr
              and len(refused.stderr.strip().splitlines()) == 1,
              "a closed folder: %d\n%s%s" % (refused.returncode, refused.stdout, refused.stderr))
        check(not os.path.exists(os.path.join(closed, "db")), "the closed folder gained a db folder")
    finally:
        remove_folder(closed)
        remove_folder(folder)


def browser_engine():
    """The browser and its driver, or the reason there are none."""
    try:
        from selenium import webdriver  # noqa: F401
    except ImportError:
        return None, "python3-selenium is not installed"
    for path in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.access(path, os.X_OK):
            return None, path + " is not installed (packages chromium, chromium-driver)"
    return ("/usr/bin/chromium", "/usr/bin/chromedriver"), None


def browser():
    engine, reason = browser_engine()
    if not engine:
        # The line scripts/test.sh lists among the skipped tests.
        print("MORVANTA_SKIPPED: Demo.browser: no browser engine: " + reason)
        return SKIPPED
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as shown
    from selenium.webdriver.support.ui import WebDriverWait

    demo = Demo(new_folder())
    driver = None
    try:
        port = free_port()
        demo.start(["--port", str(port)])
        demo.wait_up(port)

        options = webdriver.ChromeOptions()
        options.binary_location = engine[0]
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                         "--disable-gpu", "--no-first-run", "--window-size=1024,768",
                         "--user-data-dir=" + os.path.join(demo.folder, "browser")):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(engine[1], log_path=os.devnull),
                                  options=options)
        driver.set_page_load_timeout(20)
        waiter = WebDriverWait(driver, 15)

        def wait(condition, what):
            try:
                return waiter.until(condition)
            except TimeoutException:
                raise Failure("no %s at %s after 15 s; the page shows:\n%s" % (
                    what, driver.current_url, driver.find_element(By.TAG_NAME, "body").text))

        def press_every_button():
            """Presses every link of the menu and the services: each answers
            200, on the page or as a file (fetched as the browser would);
            the texts on the page by title."""
            answers = {}
            links = driver.find_elements(By.CSS_SELECTOR, "#menu a, #services a")
            for i in range(len(links)):
                link = driver.find_elements(By.CSS_SELECTOR, "#menu a, #services a")[i]
                title, href = link.text, link.get_attribute("href")
                if "file" in (link.get_attribute("class") or "").split():
                    status, kind = driver.execute_async_script(
                        "var done = arguments[1]; fetch(arguments[0], {credentials: 'same-origin'})"
                        ".then(function (r) { done([r.status, r.headers.get('Content-Type')]); })"
                        ".catch(function (e) { done([0, String(e)]); });", href)
                    check(status == 200 and "json" not in kind and "html" not in kind,
                          "%s (%s) answered %d %s" % (title, href, status, kind))
                    continue
                link.click()
                answer = wait(lambda d: d.find_element(By.ID, "answer").get_attribute("data-status")
                              and d.find_element(By.ID, "answer"), "answer of " + title)
                check(answer.get_attribute("data-status") == "200",
                      "%s (%s) answered:\n%s" % (title, href, answer.text))
                answers[title] = answer.text
            return answers

        def titles(selector):
            return [a.text for a in driver.find_elements(By.CSS_SELECTOR, selector)]

        # A visitor sees the sign-in form, styled by the start page's stylesheet,
        # and only the services that serve a visitor.
        driver.get(demo.url("/"))
        wait(shown.presence_of_element_located((By.ID, "sign-in")), "sign-in form")
        color = driver.find_element(By.TAG_NAME, "h1").value_of_css_property("color")
        check(color in ("rgba(42, 111, 151, 1)", "rgb(42, 111, 151)"),
              "the stylesheet is not applied: h1 is " + color)
        visitor = titles("#services a")
        check("Мой профиль" not in visitor and "Задачи сервера (администратор)" not in visitor
              and "Ученики класса 5А" in visitor, "a visitor's services: %r" % visitor)
        press_every_button()

        # A wrong password leaves the visitor on the form with the reason.
        driver.find_element(By.NAME, "user-name").send_keys("demo")
        driver.find_element(By.NAME, "user-password").send_keys("wrong-password")
        driver.find_element(By.CSS_SELECTOR, "#sign-in button").click()
        wait(shown.visibility_of_element_located((By.ID, "sign-in-error")), "refusal")

        driver.find_element(By.NAME, "user-password").clear()
        driver.find_element(By.NAME, "user-password").send_keys(DEMO_PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "#sign-in button").click()
        name = wait(shown.presence_of_element_located((By.ID, "user-name")), "user name")
        check(name.text == "Демонстрационный пользователь", "signed in as " + name.text)
        # Every application of the demo user has a button, and every button
        # shown answers; the administrator's tasks are not shown.
        menu = sorted(titles("#menu a"))
        check(menu == ["Бланки тестирований", "Демонстрация", "Классные журналы",
                       "Политика безопасности", "Тестирования"], "the menu holds %r" % menu)
        check("Задачи сервера (администратор)" not in titles("#services a"),
              "the demo user is shown the administrator's tasks")
        answers = press_every_button()
        check(json.loads(answers["Приветствие"]) == {"message": "Здравствуйте, Анна!",
                                                     "signedIn": "true"},
              "the greeting: %r" % answers["Приветствие"])
        # Every row the services send is shown: "pupil" comes once per row.
        for title, names in (
                ("Ученики класса 5А", ["Андреев Андрей Петрович", "Борисова Анна Сергеевна",
                                       "Васильев Илья Олегович"]),
                ("Ученики, родившиеся в 2014 году", ["Григорьева Мария Ивановна",
                                                     "Егорова Софья Николаевна",
                                                     "Васильев Илья Олегович"])):
            shown_names = re.findall(r'"name": "([^"]+)"', answers[title])
            check(answers[title].count('"pupil": {') == 3 and shown_names == names,
                  "%s shows:\n%s" % (title, answers[title]))

        # Signing out brings the form back.
        wait(shown.element_to_be_clickable((By.ID, "sign-out")), "sign-out link").click()
        wait(shown.presence_of_element_located((By.ID, "sign-in")), "sign-in form after sign-out")
        check(not driver.find_elements(By.ID, "user-name"), "still signed in after signing out")

        # The web administrator gets the task table, from the menu and the services.
        driver.find_element(By.NAME, "user-name").send_keys("admin")
        driver.find_element(By.NAME, "user-password").send_keys(
            ini_value(demo.settings(), "System", "AuthPassword"))
        driver.find_element(By.CSS_SELECTOR, "#sign-in button").click()
        wait(shown.presence_of_element_located((By.ID, "user-name")), "the administrator's name")
        check(titles("#menu a") == ["Администрирование"], "the menu holds %r" % titles("#menu a"))
        answers = press_every_button()
        check("Демонстрационная задача" in answers["Задачи сервера (администратор)"],
              "the task table: %r" % answers["Задачи сервера (администратор)"])
        check("Мой профиль" in answers, "the administrator's services: %r" % list(answers))

        # Nothing the pages loaded failed (a missing file shows up here as a 404).
        errors = [entry["message"] for entry in driver.get_log("browser")
                  if entry["level"] == "SEVERE" and "wrong-password" not in entry["message"]
                  and "/login" not in entry["message"]]
        check(not errors, "the browser reported errors: %r" % errors)
    finally:
        failed = sys.exc_info()[0] is not None
        if driver:
            driver.quit()
        demo.clean(failed)
    return 0


def main():
    cases = {"run-port": run_port, "browser": browser, "peers": peers, "regional": regional,
             "database": database}
    if len(sys.argv) != 2 or sys.argv[1] not in cases:
        print("usage: demo_test.py " + " | ".join(cases), file=sys.stderr)
        return 2
    sweep_leftovers()
    try:
        return cases[sys.argv[1]]() or 0
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
