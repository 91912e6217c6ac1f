#!/usr/bin/python3
"""The demo's side of scripts/run.sh --with-peers: what the scenarios of
testkit/scenarios point at the fake peers that build/testkit/fake-peer runs.

    peers.py settings PORTS SCENARIO.json...
        prints the settings the scenarios name, one "section<TAB>key<TAB>value"
        line each, with this run's peer addresses
    peers.py sql PORTS SCENARIO.json...
        prints the statements the scenarios run on the demo's database (rows
        that name a peer's address), one per line, with this run's ports
    peers.py tasks URL PORTS SCENARIO.json...
        waits for the server at URL, signs in as the web administrator (the
        password in $MORVANTA_ADMIN_PASSWORD), sets the parameters of each
        scenario task that names them, runs the tasks marked "run" and prints
        how each one ended

PORTS is the file fake-peer --ports writes: "NAME HTTP_PORT MAIL_PORT FTP_PORT".
In a scenario's texts "{peer}" stands for http://127.0.0.1:HTTP_PORT, "{port}"
for HTTP_PORT, "{mail_port}" and "{ftp_port}" for the other two.
"""
import http.client
import http.cookiejar
import json
import os
import signal
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

STATES = {"0": "ожидание", "1": "отключена", "2": "выполняется", "3": "завершена", "4": "ошибка",
          "5": "останавливается"}


def load(ports_file, files):
    ports = {}
    with open(ports_file, encoding="utf-8") as f:
        for line in f:
            name, http_port, mail_port, ftp_port = line.split()
            ports[name] = {"{peer}": "http://127.0.0.1:" + http_port, "{port}": http_port,
                           "{mail_port}": mail_port, "{ftp_port}": ftp_port}
    scenarios = []
    for path in files:
        name = os.path.splitext(os.path.basename(path))[0]
        with open(path, encoding="utf-8") as f:
            scenarios.append((name, json.load(f), ports[name]))
    return scenarios


def resolve(text, values):
    for key, value in values.items():
        text = text.replace(key, value)
    return text


def print_settings(ports_file, files):
    for _, scenario, values in load(ports_file, files):
        for s in scenario.get("settings", []):
            print("%s\t%s\t%s" % (s["section"], s["key"], resolve(s["value"], values)))


def print_sql(ports_file, files):
    for _, scenario, values in load(ports_file, files):
        for statement in scenario.get("sql", []):
            print(resolve(statement, values).rstrip().rstrip(";") + ";")


class Stopped(Exception):
    """The demo is being stopped (run.sh ends this process, or Ctrl-C)."""


def stop(signum, frame):
    raise Stopped()


class Admin:
    def __init__(self, url):
        self.url = url
        self.up = False
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def call(self, path, form=None, body=None, content_type=None):
        data = body if body is not None else (
            urllib.parse.urlencode(form).encode() if form is not None else None)
        request = urllib.request.Request(self.url + path, data=data)
        if content_type:
            request.add_header("Content-Type", content_type)
        try:
            with self.opener.open(request, timeout=30) as reply:
                return reply.status, reply.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")
        except (urllib.error.URLError, ConnectionError, http.client.HTTPException) as e:
            # Once the server was up, a server that is gone is the demo stopping.
            gone = isinstance(getattr(e, "reason", e), ConnectionError) or isinstance(
                e, (ConnectionError, http.client.HTTPException))
            if self.up and gone:
                raise Stopped() from e
            raise

    def service(self, action, form=None, query=None):
        path = "/webservice/app.admin/execute?action=" + action
        if query:
            path += "&" + urllib.parse.urlencode(query)
        status, text = self.call(path, form)
        if status != 200:
            raise RuntimeError("%s: %s" % (action, text))
        return json.loads(text) if text else None

    def tasks(self):
        return self.service("status") or []


def wait_for_server(admin, password):
    deadline = time.monotonic() + 120
    up = False
    while time.monotonic() < deadline:
        try:
            # The sign-in procedures are made at the first read of the task
            # table, just after the listeners open.
            if not up:
                up = admin.call("/")[0] == 200
                time.sleep(0.5)
                continue
            status, _ = admin.call("/login", body=json.dumps(
                {"name": "admin", "password": password}).encode(),
                content_type="application/json")
            if status == 200:
                if admin.call("/webservice/app.admin/execute?action=status")[0] == 200:
                    admin.up = True
                    return True
        except (OSError, http.client.HTTPException):
            pass
        time.sleep(0.5)
    return False


def find_task(admin, task):
    for t in admin.tasks():
        if "id" in task and t.get("id") == str(task["id"]):
            return t
        if "ref" in task and t.get("service") == task["ref"]:
            return t
    return None


def label_of(name, task):
    return "[%s] задача %s" % (name, task.get("ref") or task.get("id"))


def run_tasks(url, ports_file, files):
    scenarios = load(ports_file, files)
    if not any(scenario.get("tasks") for _, scenario, _ in scenarios):
        return 0
    # What a stop cuts short is named in one line, not in a traceback.
    pending = [label_of(name, task) for name, scenario, _ in scenarios
               for task in scenario.get("tasks", [])]
    signal.signal(signal.SIGTERM, stop)
    try:
        print("peers: once the server at %s answers: %s" % (url, ", ".join(pending)), flush=True)
        return run_all(url, scenarios, pending)
    except (Stopped, KeyboardInterrupt):
        if pending:
            print("peers: the demo stopped before these tasks ended: " + ", ".join(pending),
                  flush=True)
        return 0


def run_all(url, scenarios, pending):
    admin = Admin(url)
    if not wait_for_server(admin, os.environ.get("MORVANTA_ADMIN_PASSWORD", "")):
        print("peers: the server at %s did not let the web administrator in" % url, flush=True)
        return 1
    for name, scenario, values in scenarios:
        for task in scenario.get("tasks", []):
            label = label_of(name, task)
            run_task(admin, task, values, label)
            pending.remove(label)
    return 0


def run_task(admin, task, values, label):
    if "ref" not in task and int(task.get("id", 0)) < 0:
        run_hidden(admin, task, label)
        return
    try:
        found = find_task(admin, task)
        params = "\r\n".join(resolve(p, values) for p in task.get("params", []))
        if "ref" in task and (found is None or params):
            # A new task runs only when asked (its timing, 31 February, never
            # comes); a known one keeps its own timing.
            form = {"name": task.get("name") or task["ref"], "crontab": "0 0 31 2 *",
                    "enabled": "1", "params": params}
            if found is None:
                form["service"] = task["ref"]
            else:
                known = admin.service("get", query={"id": found["id"]})
                # A disabled task the scenario runs is enabled for it, with
                # the never-coming timing, so that only the run below starts it.
                enable = task.get("run") and str(known["enabled"]).lower() not in ("1", "true")
                form.update(id=found["id"],
                            crontab="0 0 31 2 *" if enable else known["crontab"],
                            enabled="1" if enable else known["enabled"],
                            name=task.get("name") or known["name"])
            admin.service("set", form)
            found = find_task(admin, task)
        if found is None:
            print("%s: не найдена" % label, flush=True)
            return
        print("%s: id %s" % (label, found["id"]), flush=True)
        if task.get("run"):
            run_one(admin, task, found, label)
    except (RuntimeError, OSError, ValueError, http.client.HTTPException) as e:
        print("%s: %s" % (label, e), flush=True)


def run_hidden(admin, task, label):
    # A hidden task is not listed by status: it is started by its id (once
    # the server has read its task list) and its work shows in the journal.
    if not task.get("run"):
        return
    deadline = time.monotonic() + 60
    while True:
        try:
            status, text = admin.call("/webservice/app.admin/execute?action=command",
                                      {"id": str(task["id"]), "command": "execute"})
        except (OSError, http.client.HTTPException) as e:
            status, text = 0, str(e)
        if status == 200 or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    print("%s: %s" % (label, "запущена" if status == 200 else text), flush=True)


def run_one(admin, task, before, label):
    admin.service("command", {"id": before["id"], "command": "execute"})
    seen_running = False
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        now = find_task(admin, task) or {}
        state = now.get("state")
        seen_running = seen_running or state == "2"
        changed = (now.get("la"), now.get("status")) != (before.get("la"), before.get("status"))
        if state in ("3", "4") and (seen_running or changed):
            print("%s: %s, «%s», отметка времени %s" % (
                label, STATES.get(state, state), now.get("status", ""), now.get("lt", "")),
                flush=True)
            return
        time.sleep(0.2)
    print("%s: всё ещё выполняется" % label, flush=True)


def main(argv):
    if len(argv) >= 3 and argv[1] == "settings":
        print_settings(argv[2], argv[3:])
        return 0
    if len(argv) >= 3 and argv[1] == "sql":
        print_sql(argv[2], argv[3:])
        return 0
    if len(argv) >= 4 and argv[1] == "tasks":
        return run_tasks(argv[2], argv[3], argv[4:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
