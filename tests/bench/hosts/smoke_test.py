#!/usr/bin/python3
"""The bench's own check of its test hosts, with the system ssh client:
logins per account and key kind, the sudo modes, the systemd layer, the
variants, the faults, isolation between hosts, the delayed link and a clean
stop.
Exit 77 (skipped) when not root. Uses its own bench directory."""
import json, os, re, select, shutil, socket, subprocess, sys, tempfile, time, unittest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
TMP = tempfile.mkdtemp(prefix="ondrix-bench-smoke-")
ENV = dict(os.environ, ONDRIX_BENCH_DIR=os.path.join(TMP, "bench"))
ASKPASS = os.path.join(TMP, "askpass")
HOSTS = {}
T_START = time.time()


def bench(*args, check=True, input=None):
    r = subprocess.run([BENCH, *args], env=ENV, capture_output=True, text=True, input=input)
    if check and r.returncode != 0:
        raise AssertionError("bench %s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r


def up(name, *variants):
    HOSTS[name] = json.loads(bench("host", "up", name, *variants).stdout)
    return HOSTS[name]


def ssh_argv(h, user, extra=()):
    return ["ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + h["known_hosts"],
            "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=5", "-o", "NumberOfPasswordPrompts=1",
            # the client default (sntrup761) costs 150 ms of CPU per login
            "-o", "KexAlgorithms=curve25519-sha256",
            "-p", str(h["port"]), *extra, "%s@%s" % (user, h["host"])]


def ssh_key(h, user, key, cmd, secret=None, extra=(), timeout=20):
    """Public-key login; a passphrase goes through SSH_ASKPASS."""
    opts = ["-o", "IdentitiesOnly=yes", "-o", "PreferredAuthentications=publickey", "-i", h["keys"][key]]
    env = dict(os.environ)
    if secret is None:
        opts += ["-o", "BatchMode=yes"]
    else:
        env.update(SSH_ASKPASS=ASKPASS, SSH_ASKPASS_REQUIRE="force", BENCH_SECRET=secret, DISPLAY="none")
    return subprocess.run(ssh_argv(h, user, [*opts, *extra]) + [cmd], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env, timeout=timeout)


def ssh_pw(h, user, cmd, method="password", password=None, input=None, extra=(), timeout=20):
    opts = ["-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=" + method]
    env = dict(os.environ, SSH_ASKPASS=ASKPASS, SSH_ASKPASS_REQUIRE="force", DISPLAY="none",
               BENCH_SECRET=password if password is not None else h["accounts"][user]["password"])
    return subprocess.run(ssh_argv(h, user, [*opts, *extra]) + [cmd], capture_output=True, text=True,
                          input=input, stdin=None if input is not None else subprocess.DEVNULL,
                          env=env, timeout=timeout)


def root(h, cmd, **kw):
    return ssh_key(h, "root", "ed25519", cmd, **kw)


def hx(h, *cmd, user=None):
    args = ["host", "exec", h["name"]] + (["--user", user] if user else []) + ["--", *cmd]
    return bench(*args, check=False)


def pty_sudo(h, user, password, script, wait_prompt=True):
    """sudo under a pseudo-terminal, as a client does when sudo wants a tty:
    send the password only once the prompt marker showed up."""
    marker = "KYKHPA_UZAH_SV:"
    cmd = "stty -echo 2>/dev/null; sudo -k -S -p %s -- %s" % (marker, script)
    env = dict(os.environ, SSH_ASKPASS=ASKPASS, SSH_ASKPASS_REQUIRE="force", DISPLAY="none",
               BENCH_SECRET=h["accounts"][user]["password"])
    p = subprocess.Popen(ssh_argv(h, user, ["-tt", "-o", "PubkeyAuthentication=no",
                                            "-o", "PreferredAuthentications=password"]) + [cmd],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = b""
    sent = False
    if not wait_prompt:
        p.stdin.write((password + "\n").encode()); p.stdin.flush(); sent = True
    end = time.time() + 20
    while time.time() < end:
        r, _, _ = select.select([p.stdout], [], [], 0.2)
        if r:
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
            if not sent and marker.encode() in out:
                p.stdin.write((password + "\n").encode()); p.stdin.flush(); sent = True
        elif p.poll() is not None:
            break
    p.wait(timeout=10)
    return p.returncode, out.decode(errors="replace")


def tcp_open(addr, port, timeout=1.0):
    try:
        with socket.create_connection((addr, port), timeout=timeout):
            return "open"
    except socket.timeout:
        return "timeout"
    except ConnectionRefusedError:
        return "refused"
    except OSError as e:
        return "error:%s" % e.errno


class Logins(unittest.TestCase):
    def test_every_key_kind_for_root_and_a_plain_account(self):
        h = HOSTS["plain"]
        pp = h["keys"]["passphrase"]
        for key in ["ed25519", "ed25519_pp", "ecdsa", "ecdsa_pp", "rsa", "rsa_pp", "rsa_pem", "rsa_pem_pp"]:
            for user in ["root", "nosudo"]:
                with self.subTest(key=key, user=user):
                    r = ssh_key(h, user, key, "id -un", secret=pp if key.endswith("_pp") else None)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout.strip(), user)
        with open(h["keys"]["rsa_pem"]) as f:
            self.assertIn("BEGIN RSA PRIVATE KEY", f.read())
        with open(h["keys"]["rsa"]) as f:
            self.assertIn("BEGIN OPENSSH PRIVATE KEY", f.read())

    def test_every_account_by_password_and_wrong_password_refused(self):
        h = HOSTS["plain"]
        for user in h["accounts"]:
            with self.subTest(user=user):
                r = ssh_pw(h, user, "id -un; hostname")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.split(), [user, "plain"])
        r = ssh_pw(h, "sudopw", "true", password="wrong")
        self.assertEqual(r.returncode, 255)
        self.assertIn("Permission denied", r.stderr)

    def test_host_key_matches_json(self):
        h = HOSTS["plain"]
        r = subprocess.run(["ssh-keyscan", "-t", "ed25519", h["host"]], capture_output=True, text=True)
        self.assertIn(h["host_key"], r.stdout)
        self.assertTrue(h["host_key_fp"].startswith("SHA256:"))

    def test_keyboard_interactive_only(self):
        h = HOSTS["strict"]
        r = ssh_pw(h, "sudopw", "true", method="password")
        self.assertEqual(r.returncode, 255)
        r = ssh_pw(h, "sudopw", "id -un", method="keyboard-interactive")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "sudopw")


class Sudo(unittest.TestCase):
    def test_modes(self):
        h = HOSTS["plain"]
        probe = "sudo -k -S -p '' true"
        # nopass: no password at all
        r = ssh_pw(h, "nopass", "sudo -n true && sudo -n id -u")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "0"), r.stderr)
        # pass: -n refuses, the password on stdin works, a wrong one does not
        r = ssh_pw(h, "sudopw", "sudo -n true")
        self.assertNotEqual(r.returncode, 0)
        r = ssh_pw(h, "sudopw", probe + " && sudo -n true; echo rc=$?", input=h["accounts"]["sudopw"]["password"] + "\n")
        self.assertIn("rc=1", r.stdout)  # -k: nothing cached for the next sudo -n
        r = ssh_pw(h, "sudopw", probe, input=h["accounts"]["sudopw"]["password"] + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = ssh_pw(h, "sudopw", probe, input="wrong\n")
        self.assertNotEqual(r.returncode, 0)
        # pass_pty: without a terminal sudo says so
        r = ssh_pw(h, "sudotty", probe, input=h["accounts"]["sudotty"]["password"] + "\n")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("tty", (r.stdout + r.stderr).lower())
        # nosudo: refused whatever the password
        r = ssh_pw(h, "nosudo", probe, input=h["accounts"]["nosudo"]["password"] + "\n")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("not in the sudoers", (r.stdout + r.stderr))

    def test_requiretty_under_a_pty(self):
        h = HOSTS["plain"]
        pw = h["accounts"]["sudotty"]["password"]
        rc, out = pty_sudo(h, "sudotty", pw, "id -u")
        self.assertEqual(rc, 0, out)
        self.assertIn("0", out.replace(pw, "").split())
        self.assertNotIn(pw, out)
        self.assertIn("\r\n", out)  # a terminal's line ends
        # the trap: a password sent before the prompt, before stty -echo took
        # effect, may come back as echo
        rc, out = pty_sudo(h, "sudotty", pw, "true", wait_prompt=False)
        self.assertEqual(rc, 0, out)


class Systemd(unittest.TestCase):
    UNIT = """[Unit]
Description=Bench echo service
[Service]
WorkingDirectory=/opt/echo
ExecStart=/opt/echo/run.sh --port ${PORT}
Environment=PORT=7001
EnvironmentFile=-/opt/echo/env
User=nopass
Restart=on-failure
RestartSec=0.1
[Install]
WantedBy=multi-user.target
"""
    RUN = """#!/bin/bash
echo "up $* in $(pwd) as $(id -un) mode=$MODE"
[ -f /opt/echo/crash ] && { echo crashing >&2; exit 3; }
exec sleep 300
"""

    def setUp(self):
        self.h = HOSTS["sysd"]
        script = ("mkdir -p /opt/echo && cat > /opt/echo/run.sh <<'EOF'\n%sEOF\n"
                  "chmod +x /opt/echo/run.sh && echo MODE=file > /opt/echo/env && "
                  "cat > /etc/systemd/system/echo.service <<'EOF'\n%sEOF\n") % (self.RUN, self.UNIT)
        r = root(self.h, script)
        self.assertEqual(r.returncode, 0, r.stderr)

    def show(self, *props):
        r = root(self.h, "systemctl show -p %s echo" % ",".join(props))
        return dict(l.split("=", 1) for l in r.stdout.split())

    def test_presence_only_on_systemd_hosts(self):
        r = root(self.h, "command -v systemctl journalctl systemd-run && test -d /run/systemd/system")
        self.assertEqual(r.returncode, 0)
        r = root(HOSTS["plain"], "command -v systemctl || command -v journalctl || command -v systemd-run || test -d /run/systemd/system")
        self.assertNotEqual(r.returncode, 0)

    def test_unit_lifecycle_journal_and_restarts(self):
        h = self.h
        r = root(h, "systemctl enable echo; systemctl is-enabled echo; systemctl start echo; systemctl is-active echo")
        self.assertEqual(r.stdout.split(), ["enabled", "active"], r.stderr)
        p = self.show("MainPID", "NRestarts", "ActiveState")
        self.assertEqual((p["NRestarts"], p["ActiveState"]), ("0", "active"))
        r = root(h, "cat /proc/%s/cmdline | tr '\\0' ' '; readlink /proc/%s/cwd; stat -c %%U /proc/%s" % ((p["MainPID"],) * 3))
        self.assertEqual(r.stdout.split(), ["sleep", "300", "/opt/echo", "nopass"])
        r = root(h, "journalctl -u echo -n 1 --no-pager")
        self.assertRegex(r.stdout, r"^\w{3} \d\d \d\d:\d\d:\d\d sysd run.sh\[\d+\]: up --port 7001 in /opt/echo as nopass mode=file\n$")
        r = root(h, "journalctl -u echo.service -n 1 -o cat")
        self.assertEqual(r.stdout, "up --port 7001 in /opt/echo as nopass mode=file\n")
        # a crash is restarted and counted; SIGTERM from outside is a clean end
        r = root(h, "touch /opt/echo/crash; kill -9 %s; sleep 1.5; rm /opt/echo/crash; sleep 0.5" % p["MainPID"])
        p2 = self.show("NRestarts", "ActiveState", "Result")
        self.assertGreaterEqual(int(p2["NRestarts"]), 2, p2)
        r = root(h, "journalctl -u echo -o cat | grep -c crashing")
        self.assertGreaterEqual(int(r.stdout), 2)
        # drop-ins take effect with daemon-reload, cat shows them
        r = root(h, "systemctl reset-failed echo; mkdir -p /etc/systemd/system/echo.service.d && "
                    "printf '[Service]\\nEnvironment=PORT=7002\\n' > /etc/systemd/system/echo.service.d/10-port.conf && "
                    "systemctl daemon-reload && systemctl restart echo && sleep 0.2 && journalctl -u echo -n 1 -o cat && "
                    "systemctl cat echo | grep '^# '")
        self.assertEqual(r.stdout.split("\n")[:3], ["up --port 7002 in /opt/echo as nopass mode=file",
                                                    "# /etc/systemd/system/echo.service",
                                                    "# /etc/systemd/system/echo.service.d/10-port.conf"], r.stderr)
        r = root(h, "systemctl stop echo; systemctl is-active echo; pgrep -x sleep")
        self.assertEqual(r.stdout.split(), ["inactive"], r.stderr)
        # only root may change units; anyone may ask
        r = ssh_key(h, "nosudo", "ed25519", "systemctl start echo")
        self.assertIn("Interactive authentication required", r.stderr)
        r = ssh_key(h, "nosudo", "ed25519", "systemctl is-active echo")
        self.assertEqual(r.stdout.strip(), "inactive")

    def test_follow_journal(self):
        h = self.h
        p = subprocess.Popen(ssh_argv(h, "root", ["-i", h["keys"]["ed25519"], "-o", "BatchMode=yes"]) +
                             ["journalctl -u beat -n 2 -f --no-pager -o cat"], stdout=subprocess.PIPE, text=True)
        try:
            r = root(h, "systemd-run --unit=beat /bin/bash -c 'for i in 1 2 3 4; do echo beat $i; sleep 0.2; done'")
            self.assertEqual(r.returncode, 0, r.stderr)
            got = []
            while len(got) < 4:
                line = p.stdout.readline()
                if not line:
                    break
                if line.startswith("beat"):
                    got.append(line.strip())
            self.assertEqual(got, ["beat 1", "beat 2", "beat 3", "beat 4"])
        finally:
            p.kill(); p.wait()

    def test_journal_cursors(self):
        h = self.h
        rec = lambda m: "printf '%%s\\n' '{\"t\": '$(date +%%s.%%N)', \"id\": \"x\", \"pid\": 1, \"m\": \"%s\"}'" % m
        j = "/var/log/journal/bench/cur.service.log"
        r = root(h, "rm -f %s; journalctl -u cur -q --show-cursor; echo rc=$?; journalctl -u cur --show-cursor" % j)
        self.assertEqual(r.stdout, "rc=0\n-- No entries --\n")
        r = root(h, "mkdir -p /var/log/journal/bench; %s >> %s; %s >> %s; %s >> %s; "
                    "journalctl -u cur -n 2 -o cat --show-cursor" % (rec("a"), j, rec("b"), j, rec("c"), j))
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:2], ["b", "c"])
        self.assertRegex(lines[2], r"^-- cursor: s=[0-9a-f]{32};i=3;b=[0-9a-f]{32};m=[0-9a-f]+;t=[0-9a-f]+;x=[0-9a-f]{16}$")
        c = lines[2][len("-- cursor: "):]
        # after the last entry: nothing, and the same cursor again
        r = root(h, "journalctl -u cur -o cat -q --after-cursor='%s' --show-cursor" % c)
        self.assertEqual(r.stdout, "-- cursor: %s\n" % c)
        r = root(h, "%s >> %s; journalctl -u cur -o cat --after-cursor='%s' --show-cursor; "
                    "journalctl -u cur -o cat --cursor='%s'" % (rec("d"), j, c, c))
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "d")
        self.assertTrue(lines[1].startswith("-- cursor: s=") and ";i=4;" in lines[1], lines)
        self.assertEqual(lines[2:], ["c", "d"])
        # following from a cursor shows what came after it, then what comes
        r = root(h, "(sleep 0.3; %s >> %s) & timeout 1 journalctl -u cur -o cat -f --after-cursor='%s'; wait"
                 % (rec("e"), j, c))
        self.assertEqual(r.stdout, "d\ne\n")
        r = root(h, "journalctl -u cur --after-cursor=nonsense; echo rc=$?")
        self.assertEqual(r.stdout, "rc=1\n")
        self.assertIn("Failed to seek to cursor", r.stderr)

    def test_calls_go_through_the_manager_as_the_caller(self):
        h = self.h
        # the caller's directory, environment, account and groups reach the
        # call (not its umask: the manager's files stay readable); its exit
        # code and both streams come back
        r = root(h, "cd /tmp && umask 077 && systemd-run --unit=kept -r true && "
                    "FOO=bar systemd-run --unit=envt -E FOO --same-dir "
                    "/bin/sh -c 'echo $FOO $(pwd) > /tmp/envt.out' && sleep 0.3 && cat /tmp/envt.out; "
                    "systemctl is-active nothere; echo rc=$?")
        self.assertEqual(r.stdout.split(), ["bar", "/tmp", "inactive", "rc=3"], r.stderr)
        self.assertIn("Running as unit: envt.service", r.stderr)
        r = ssh_key(h, "nosudo", "ed25519", "systemctl is-active kept; journalctl -u envt -n 1; "
                                               "systemctl stop kept; echo rc=$?")
        self.assertIn("not seeing messages", r.stderr)
        self.assertIn("Interactive authentication required", r.stderr)
        self.assertEqual(r.stdout.split(), ["active", "--", "No", "entries", "--", "rc=1"], r.stderr)
        root(h, "systemctl stop kept")
        # the call runs in a process forked from the resident manager: it
        # answers where this caller cannot start Python
        nopy = "unshare -m sh -c 'mount --bind /dev/null /usr/bin/python3 && systemctl is-active nothere'"
        self.assertEqual(root(h, nopy).stdout, "inactive\n")
        # a signal to the caller ends the call (no process of it is left)
        serving = ("for p in /proc/[0-9]*; do case $(readlink $p/exe) in */python3*) "
                   "grep -qa __serve $p/cmdline && echo ${p#/proc/};; esac; done")
        r = root(h, "timeout 0.5 journalctl -f -n 0 -u envt; echo rc=$?; sleep 0.3; (%s) | wc -l" % serving)
        self.assertEqual(r.stdout.split(), ["rc=124", "2"], r.stdout)  # the manager, the next call's process
        # without the manager a call still answers, and starts it again
        r = root(h, "kill -9 $(%s); sleep 0.2; systemctl is-active nothere; "
                    "for i in $(seq 50); do [ \"$(%s 2>/dev/null)\" = inactive ] && echo inactive && break; sleep 0.1; done"
                 % (serving, nopy))
        self.assertEqual(r.stdout.split(), ["inactive", "inactive"], r.stdout + r.stderr)

    def test_transient_task(self):
        h = self.h
        cmd = ("cd /tmp && systemd-run --collect --unit=ondrix-deploy-upgrade-$(date +%s) -p KillMode=process "
               "/bin/bash -c 'exec bash -c \"setsid sleep 301 & echo \\$\\$ > /tmp/task.pid; sleep 0.3; echo done > /tmp/task.status\" "
               "> /tmp/task.log 2>&1 < /dev/null'")
        r = root(h, cmd)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"Running as unit: ondrix-deploy-upgrade-\d+\.service")
        r = root(h, "sleep 0.8; cat /tmp/task.status; systemctl list-units --all 'ondrix-deploy-*' --no-legend | wc -l; pgrep -x sleep")
        out = r.stdout.split()
        self.assertEqual(out[:2], ["done", "0"])  # finished, collected
        self.assertEqual(len(out), 3)  # KillMode=process: the child outlived its unit
        root(h, "pkill -x sleep")


class Variants(unittest.TestCase):
    def test_hidden_tools(self):
        s, p = HOSTS["strict"], HOSTS["plain"]
        tools = ["tar", "gzip", "sha256sum", "openssl", "curl", "ss"]
        probe = "; ".join("command -v %s >/dev/null && echo %s=1 || echo %s=0" % (t, t, t) for t in tools)
        self.assertEqual(root(s, probe).stdout.split(), ["%s=0" % t for t in tools])
        self.assertEqual(root(p, probe).stdout.split(), ["%s=1" % t for t in tools])
        r = root(s, "ls /usr/bin/tar /bin/gzip")
        self.assertNotEqual(r.returncode, 0)

    def test_java_installations(self):
        # default: one Java 21 from the bench's JDK, the machine's own hidden
        r = root(HOSTS["plain"], "java -version 2>&1 | head -1; readlink -f $(command -v java); ls /usr/lib/jvm")
        lines = r.stdout.split("\n")
        self.assertIn('"21.', lines[0])
        self.assertEqual(lines[1:3], ["/usr/lib/jvm/java-21-openjdk-amd64/bin/java", "java-21-openjdk-amd64"])
        r = root(HOSTS["fwd"], "ls /usr/lib/jvm; for j in /usr/lib/jvm/*/bin/java; do $j -version 2>&1 | head -1; done")
        self.assertEqual(r.stdout.split("\n")[:2], ["java-21-openjdk-amd64", "java-8-openjdk-amd64"])
        self.assertIn('"1.8.0_', r.stdout)
        r = root(HOSTS["strict"], "command -v java; ls /usr/lib/jvm | wc -l")
        self.assertEqual(r.stdout.split(), ["0"])

    def test_package_manager_and_font_libraries(self):
        f = HOSTS["fwd"]
        libs = "ldconfig -p | grep -c -E 'lib(fontconfig|freetype)[.]so'"
        r = root(f, "command -v dnf apt-get apt; " + libs)
        self.assertEqual(r.stdout.split(), ["/usr/bin/dnf", "0"])
        self.assertIn("/usr/bin/apt-get", root(HOSTS["plain"], "command -v apt-get").stdout)
        r = ssh_pw(f, "nopass", "dnf install -y fontconfig freetype")
        self.assertEqual(r.returncode, 1)
        self.assertIn("superuser privileges", r.stderr)
        r = root(f, "dnf install -y fontconfig nosuch")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Unable to find a match: nosuch", r.stderr)
        try:
            root(f, "touch /etc/bench-pkg/offline")
            r = root(f, "dnf install -y fontconfig freetype")
            self.assertEqual(r.returncode, 1)
            self.assertIn("Cannot download repomd.xml", r.stderr)
            root(f, "rm /etc/bench-pkg/offline")
            r = root(f, "dnf install -y fontconfig freetype && " + libs)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertGreaterEqual(int(r.stdout.split()[-1]), 2)
            self.assertIn("dnf install -y fontconfig freetype", root(f, "cat /var/log/bench-pkg.log").stdout)
        finally:
            root(f, "rm -rf /etc/bench-pkg/offline /var/lib/bench-pkg /var/log/bench-pkg.log")

    def test_forwarding_refused_only_where_configured(self):
        for name, ok in (("plain", True), ("strict", False)):
            h = HOSTS[name]
            r = ssh_key(h, "root", "ed25519", "", extra=["-W", "127.0.0.1:22"], timeout=10)
            with self.subTest(host=name):
                if ok:
                    self.assertTrue(r.stdout.startswith("SSH-2.0-"), r.stderr)
                else:
                    self.assertIn("administratively prohibited", r.stderr)

    def test_small_full_disk(self):
        h = HOSTS["strict"]
        r = root(h, "df -Pk /opt/small | tail -1 | awk '{print $2}'")
        self.assertLessEqual(int(r.stdout), 2048)
        r = bench("host", "fault", "strict", "fill-disk", "/opt/small")
        r = root(h, "echo x > /opt/small/f")
        self.assertIn("No space left on device", r.stderr)
        # the trap: scp (SFTP underneath) reports the full disk as "Failure"
        src = os.path.join(TMP, "blob")
        with open(src, "wb") as f:
            f.write(os.urandom(65536))
        r = subprocess.run(["scp", "-q", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + h["known_hosts"],
                            "-o", "BatchMode=yes", "-i", h["keys"]["ed25519"], src, "root@%s:/opt/small/blob" % h["host"]],
                           capture_output=True, text=True, timeout=20)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Failure", r.stderr)
        self.assertNotIn("space", r.stderr)
        bench("host", "fault", "strict", "free-disk", "/opt/small")
        r = root(h, "echo x > /opt/small/f && cat /opt/small/f")
        self.assertEqual(r.stdout, "x\n")

    def test_firewalls_block_for_real(self):
        listen = ("setsid nohup python3 -m http.server {0} >/dev/null 2>&1 < /dev/null & "
                  "for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/{0}) 2>/dev/null && break; sleep 0.1; done")
        u, f = HOSTS["sysd"], HOSTS["fwd"]
        root(u, listen.format(8081)); root(f, listen.format(8082))
        try:
            self.assertEqual(tcp_open(u["addr"], 8081), "timeout")  # ufw drops
            r = root(u, "ufw allow 8081/tcp; ufw status")
            self.assertIn("Rule added", r.stdout)
            self.assertRegex(r.stdout, r"(?m)^8081/tcp\s+ALLOW")
            self.assertEqual(tcp_open(u["addr"], 8081), "open")
            self.assertEqual(tcp_open(f["addr"], 8082), "error:113")  # firewalld rejects: no route to host
            r = root(f, "firewall-cmd --state && firewall-cmd --permanent --add-port=8082/tcp && "
                        "firewall-cmd --query-port=8082/tcp; echo q=$?")
            self.assertIn("q=1", r.stdout)  # permanent only: not yet in effect
            self.assertEqual(tcp_open(f["addr"], 8082), "error:113")
            r = root(f, "firewall-cmd --reload && firewall-cmd --query-port=8082/tcp")
            self.assertEqual(r.stdout.split(), ["success", "yes"])
            self.assertEqual(tcp_open(f["addr"], 8082), "open")
            self.assertEqual(tcp_open(HOSTS["plain"]["addr"], 8083), "refused")  # no firewall: closed port
        finally:
            root(u, "pkill -f 'http.server 8081'"); root(f, "pkill -f 'http.server 8082'")


class Isolation(unittest.TestCase):
    def test_hosts_do_not_see_each_other(self):
        a, b = HOSTS["plain"], HOSTS["sysd"]
        root(a, "echo a > /opt/mine; setsid sleep 311 >/dev/null 2>&1 < /dev/null &")
        try:
            r = root(b, "cat /opt/mine; pgrep -f 'sleep 311'; id nopass >/dev/null && echo has-accounts; ls /work 2>&1")
            self.assertNotIn("a\n", r.stdout)
            self.assertIn("has-accounts", r.stdout)
            self.assertNotIn("311", r.stdout)
            self.assertFalse(os.path.exists("/opt/mine"))
            r = root(a, "pgrep -f 'sleep 311'")
            self.assertEqual(len(r.stdout.split()), 1)
            # the trap: pgrep -f from a bash -c script also finds that bash;
            # /proc/PID/exe tells the real process apart
            r = root(a, "for p in $(pgrep -f 'sleep 311'); do readlink /proc/$p/exe; done")
            self.assertIn("/usr/bin/bash", r.stdout.split())
            self.assertIn("/usr/bin/sleep", r.stdout.split())
        finally:
            root(a, "rm -f /opt/mine")
        # each host is its own machine for the network too
        r = root(a, "hostname; ip -4 -o addr show eth0 | awk '{print $4}'")
        self.assertEqual(r.stdout.split(), ["plain", a["addr"] + "/30"])
        # the world address (where the bench's PostgreSQL listens) is
        # reachable from inside a host; 127.0.0.1 there is the host's own
        srv = socket.socket()
        srv.bind((a["world"], 0))
        srv.listen(1)
        port = srv.getsockname()[1]
        try:
            r = root(a, "exec 3<>/dev/tcp/%s/%d && echo world-ok; exec 3<>/dev/tcp/127.0.0.1/%d || echo own-loopback"
                     % (a["world"], port, port))
            self.assertEqual(r.stdout.split(), ["world-ok", "own-loopback"])
        finally:
            srv.close()


class Faults(unittest.TestCase):
    def test_cut_restart_rekey_kill(self):
        h = HOSTS["fault"]
        # cut an established connection from the server side
        p = subprocess.Popen(ssh_argv(h, "root", ["-i", h["keys"]["ed25519"], "-o", "BatchMode=yes"]) +
                             ["echo started; sleep 30"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.stdout.readline(), "started\n")
        t0 = time.time()
        bench("host", "fault", "fault", "cut-ssh")
        p.wait(timeout=10)
        self.assertNotEqual(p.returncode, 0)
        self.assertLess(time.time() - t0, 5)
        # sshd restart: the running session lives on, new logins work
        p = subprocess.Popen(ssh_argv(h, "root", ["-i", h["keys"]["ed25519"], "-o", "BatchMode=yes"]) +
                             ["echo started; sleep 1; echo survived"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(p.stdout.readline(), "started\n")
        bench("host", "fault", "fault", "restart-sshd")
        self.assertEqual(p.stdout.readline(), "survived\n")
        p.wait(timeout=10)
        self.assertEqual(root(h, "echo ok").stdout, "ok\n")
        # a new host key: the old pin fails, the JSON has the new one
        old = dict(h)
        new = json.loads(bench("host", "fault", "fault", "rekey").stdout)
        self.assertNotEqual(old["host_key"], new["host_key"])
        with open(os.path.join(TMP, "old_known"), "w") as f:
            f.write("%s %s\n" % (old["host"], old["host_key"]))
        r = subprocess.run(["ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + os.path.join(TMP, "old_known"),
                            "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-i", h["keys"]["ed25519"],
                            "root@" + h["host"], "true"], capture_output=True, text=True)
        self.assertIn("REMOTE HOST IDENTIFICATION HAS CHANGED", r.stderr)
        HOSTS["fault"] = new
        self.assertEqual(root(new, "echo ok").stdout, "ok\n")
        # kill a detached task by pattern
        root(new, "setsid nohup bash -c 'sleep 321; echo never' > /tmp/t.log 2>&1 < /dev/null &")
        r = bench("host", "fault", "fault", "kill-task", "sleep 321")
        self.assertGreaterEqual(len(r.stdout.split()), 1)  # the bash and its sleep
        r = root(new, "pgrep -f 'sleep 321' | wc -l")
        self.assertEqual(r.stdout.strip(), "1")  # the bash of this very command only


def ping(addr, count, interval):
    """Round trips (ms) of the answered echoes, and the share lost (%)."""
    r = subprocess.run(["ping", "-n", "-c", str(count), "-i", str(interval), "-W", "0.5", addr],
                       capture_output=True, text=True)
    rtts = [float(w[5:]) for w in r.stdout.split() if w.startswith("time=")]
    return rtts, 100.0 * (count - len(rtts)) / count


def median(v):
    return sorted(v)[len(v) // 2]


def link_parts(idx):
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    return [n for n in ("obta", "obtb", "obbr") if "%s%s:" % (n, idx) in links] + \
        (["run"] if os.path.exists("/run/ondrix-bench/link-%s" % idx) else [])


# Inside a host: takes one connection on port 5999 and reads it to the end.
TCP_SINK = """
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5999))
s.listen(1)
print("listening", flush=True)
c, _ = s.accept()
while c.recv(1 << 20):
    pass
c.close()
"""


def tap_dropped(idx):
    """Frames the link's taps dropped so far (a full queue)."""
    n = 0
    for dev in ("obta%s" % idx, "obtb%s" % idx):
        st = json.loads(subprocess.run(["ip", "-s", "-j", "link", "show", dev], capture_output=True,
                                       text=True, check=True).stdout)[0]["stats64"]
        n += st["tx"]["dropped"] + st["rx"]["dropped"]
    return n


class Link(unittest.TestCase):
    """The delayed link (vde_switch + wirefilter between two taps): round
    trips near the asked delay, idle and while a transfer fills the link;
    jitter; the asked loss; back to the plain veth without cutting an open
    session; down removes it all."""

    def test_delay_jitter_loss_load_and_back(self):
        h = up("slow", "--delay", "40")
        self.assertEqual(h["link"], {"delay_ms": 40, "jitter_ms": 0, "loss_pct": 0})
        idx = open(os.path.join(h["dir"], "index")).read().strip()
        rtts, lost = ping(h["host"], 20, 0.05)
        idle = median(rtts)
        self.assertEqual(lost, 0)
        self.assertGreaterEqual(min(rtts), 38)  # the filter counts whole milliseconds
        self.assertLess(idle, 60)  # the filter's own time, on a busy machine too
        # under load: 16 MiB pushed through the link while the echoes run
        load = subprocess.Popen("head -c 16777216 /dev/zero | " + " ".join(
            ssh_argv(h, "root", ["-i", h["keys"]["ed25519"], "-o", "BatchMode=yes"])) +
            " 'echo go; cat > /dev/null; echo done'", shell=True, stdout=subprocess.PIPE, text=True)
        self.assertEqual(load.stdout.readline(), "go\n")
        rtts, lost = ping(h["host"], 20, 0.05)
        busy = median(rtts)
        self.assertEqual(load.stdout.readline(), "done\n")
        load.wait(timeout=60)
        self.assertGreaterEqual(min(rtts), 38)  # the filter counts whole milliseconds
        self.assertLess(busy, 100)
        print("\n    link 40 ms: round trip %.1f ms idle, %.1f ms under load" % (idle, busy))
        # A stream with a large send buffer has more in flight than one SSH
        # channel: the taps queue it for the filter, and a frame they drop is
        # loss that nobody asked for.
        sink = subprocess.Popen([BENCH, "host", "exec", "slow", "--", "/usr/bin/python3", "-c", TCP_SINK],
                                env=ENV, stdout=subprocess.PIPE, text=True)
        self.assertEqual(sink.stdout.readline(), "listening\n")
        dropped0 = tap_dropped(idx)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16 << 20)
            s.connect((h["host"], 5999))
            s.sendall(bytes(32 << 20))
            s.shutdown(socket.SHUT_WR)
            s.recv(1)  # the sink closes once it has read everything
        self.assertEqual(sink.wait(timeout=60), 0)
        self.assertEqual(tap_dropped(idx), dropped0)
        # jitter (each direction 10 ms +- 5 ms) and loss (20 % each way, so
        # about 36 % of the round trips)
        j = json.loads(bench("host", "link", "slow", "--delay", "20", "--jitter", "10", "--loss", "20").stdout)
        self.assertEqual(j["link"], {"delay_ms": 20, "jitter_ms": 10, "loss_pct": 20})
        rtts, lost = ping(h["host"], 300, 0.005)
        self.assertTrue(20 < lost < 52, lost)
        self.assertGreaterEqual(min(rtts), 9)
        self.assertGreater(max(rtts) - min(rtts), 4)
        # back to the plain veth under an open session (opened without loss:
        # lost handshakes wait for seconds)
        bench("host", "link", "slow", "--delay", "20")
        p = subprocess.Popen(ssh_argv(h, "root", ["-i", h["keys"]["ed25519"], "-o", "BatchMode=yes"]) +
                             ["echo started; sleep 1; echo survived"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(p.stdout.readline(), "started\n")
        j = json.loads(bench("host", "link", "slow", "--off").stdout)
        self.assertEqual(j["link"], {"delay_ms": 0, "jitter_ms": 0, "loss_pct": 0})
        self.assertEqual(p.stdout.readline(), "survived\n")
        p.wait(timeout=10)
        self.assertEqual(link_parts(idx), [])
        rtts, lost = ping(h["host"], 10, 0.05)
        self.assertEqual(lost, 0)
        self.assertLess(median(rtts), 5)
        # a host's down takes its link with it: taps, bridge, filter, hub
        bench("host", "link", "slow", "--delay", "10", "--loss", "1")
        run = "/run/ondrix-bench/link-%s" % idx
        pids = [int(open(os.path.join(run, f)).read()) for f in ("vde_switch.pid", "wirefilter.pgid")]
        bench("host", "down", "slow")
        self.assertEqual(link_parts(idx), [])
        for pid in pids:
            st = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] if os.path.exists("/proc/%d" % pid) else "Z"
            self.assertEqual(st, "Z", pid)


class Behind(unittest.TestCase):
    """A host behind jump hosts: out of reach from here (its own address
    refused, the private one unrouted), reached through the jump host with
    the system ssh (-W, as -J does); a jump host that asks a one-time code
    takes each code once; a delayed private link has its round trip and
    goes with the host."""

    def test_private_links_codes_and_delay(self):
        jump = up("jump", "--otp")
        h = up("behind", "--behind", "jump", "--behind", "plain")
        self.assertEqual(h["host"], h["behind"]["jump"])
        self.assertNotEqual(h["behind"]["jump"], h["behind"]["plain"])
        # from this machine: neither address, not by the default route
        self.assertEqual(tcp_open(h["addr"], 22), "error:113")  # No route to host
        self.assertIn(tcp_open(h["host"], 22), ("error:113", "error:101"))
        # through the plain host (a key login both ways)
        key = h["keys"]["ed25519"]
        via = "ssh -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -i %s -o StrictHostKeyChecking=no " \
              "-o UserKnownHostsFile=/dev/null -W %%h:%%p root@%s" % (key, HOSTS["plain"]["host"])
        r = ssh_key(dict(h, host=h["behind"]["plain"]), "root", "ed25519", "hostname",
                    extra=["-o", "ProxyCommand=" + via])
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "behind"), r.stderr)
        # the jump host's one-time code: password, then the code; once only
        hx(jump, "sh", "-c", "echo 424242 > /etc/bench-otp/code")
        env = dict(os.environ, SSH_ASKPASS=ASKPASS, SSH_ASKPASS_REQUIRE="force", DISPLAY="none",
                   BENCH_SECRET="424242")
        askpass2 = os.path.join(TMP, "askpass2")
        with open(askpass2, "w") as f:
            # the password at the password prompt, the code at the other
            f.write('#!/bin/sh\ncase "$1" in *assword*) printf "%%s\\n" "%s";; *) printf "424242\\n";; esac\n'
                    % jump["accounts"]["root"]["password"])
        os.chmod(askpass2, 0o755)
        env["SSH_ASKPASS"] = askpass2
        argv = ssh_argv(jump, "root", ["-o", "PubkeyAuthentication=no",
                                       "-o", "PreferredAuthentications=keyboard-interactive"]) + ["hostname"]
        r = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, env=env, timeout=20)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "jump"), r.stderr)
        r = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, env=env, timeout=20)
        self.assertEqual(r.returncode, 255)  # the code was used up
        self.assertEqual(hx(jump, "cat", "/var/log/bench-otp.log").stdout.split("\n")[:4],
                         ["asked root", "accepted root", "asked root", "refused root"])
        # a delayed private link, and nothing of it left after down
        d = up("behind2", "--behind", "plain", "--behind-delay", "30")
        idx = open(os.path.join(d["dir"], "index")).read().strip()
        p = hx(HOSTS["plain"], "ping", "-n", "-c", "5", "-i", "0.1", d["host"])
        rtts = [float(x) for x in re.findall(r"time=([0-9.]+) ms", p.stdout)]
        self.assertEqual(len(rtts), 5, p.stdout + p.stderr)
        self.assertGreaterEqual(min(rtts), 29)
        bench("host", "down", "behind2")
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
        self.assertNotRegex(links, r"ob[pqr][ab]%sk" % idx)
        self.assertFalse(os.path.exists("/run/ondrix-bench/plink-%s-0" % idx))
        bench("host", "down", "behind")
        bench("host", "down", "jump")


class Down(unittest.TestCase):
    def test_down_leaves_nothing(self):
        h = up("gone", "--systemd", "--firewall", "ufw", "--small-disk", "/srv/x:1m")
        root(h, "systemd-run --unit=bg sleep 400; setsid sleep 401 > /dev/null 2>&1 < /dev/null &")
        d = h["dir"]
        idx = open(os.path.join(d, "index")).read().strip()
        unshare_pid = int(open(os.path.join(d, "unshare.pid")).read())
        t0 = time.time()
        bench("host", "down", "gone")
        took = time.time() - t0
        self.assertFalse(os.path.exists(d))
        self.assertFalse(os.path.exists("/proc/%d" % h["pid"]))
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
        self.assertNotIn("obh%s:" % idx, links)
        self.assertFalse(os.path.exists("/run/netns/ondrix-%s" % idx))
        ps = subprocess.run(["ps", "-eo", "pid,stat,args"], capture_output=True, text=True).stdout
        self.assertNotRegex(ps, r"sleep 40[01]\b")
        for line in ps.splitlines():
            if line.split()[0] == str(unshare_pid):
                self.assertTrue(line.split()[1].startswith("Z"), line)
        self.assertNotIn(d, open("/proc/self/mountinfo").read())
        self.assertLess(took, 2)


class TimedResult(unittest.TextTestResult):
    """Prints each test's duration: the bench's run time is a budget."""
    def startTest(self, test):
        self._t0 = time.time()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        self.stream.writeln("    %.2f s  %s" % (time.time() - self._t0, test.id().split(".", 1)[1]))


def main():
    if os.geteuid() != 0:
        print("bench smoke: needs root, skipped")
        return 77
    with open(ASKPASS, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$BENCH_SECRET"\n')
    os.chmod(ASKPASS, 0o755)
    try:
        up("plain")
        up("sysd", "--systemd", "--firewall", "ufw")
        up("strict", "--kbd-interactive", "--no-forwarding", "--hide", "tar", "--hide", "gzip",
           "--hide", "sha256sum", "--hide", "openssl", "--hide", "curl", "--hide", "ss",
           "--small-disk", "/opt/small:1m", "--java", "none")
        up("fwd", "--firewall", "firewalld", "--java", "21,8", "--pkg", "dnf", "--no-fonts")
        up("fault")
        t0 = time.time()
        runner = unittest.TextTestRunner(resultclass=TimedResult, verbosity=1, warnings="ignore")
        prog = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False, testRunner=runner)
        print("hosts up in %.2f s (5 hosts, first one with key generation)" % (t0 - T_START))
        return 0 if prog.result.wasSuccessful() else 1
    finally:
        if os.environ.get("ONDRIX_BENCH_KEEP") == "1":
            print("hosts kept in %s" % ENV["ONDRIX_BENCH_DIR"])
        else:
            bench("host", "down", "--all", check=False)
            shutil.rmtree(TMP, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
