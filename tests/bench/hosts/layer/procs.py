# Process helpers run inside a test host (fed to python3 on stdin).
# Matching reads /proc directly and skips this helper and its ancestors, so
# a pattern never hits the command that is looking for it.
import os, signal, sys

def procs():
    me = os.getpid()
    skip = {me}
    p = me
    while p > 1:
        try:
            p = int(open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
        skip.add(p)
    for e in os.listdir("/proc"):
        if not e.isdigit() or int(e) in skip:
            continue
        try:
            cmd = open("/proc/%s/cmdline" % e, "rb").read().replace(b"\0", b" ").decode(errors="replace").strip()
            exe = os.readlink("/proc/%s/exe" % e)
        except OSError:
            continue
        yield int(e), cmd, exe

def main(argv):
    verb = argv[0]
    if verb == "kill-sshd-sessions":
        # every sshd but the listener (PID 1): one per connection and session
        n = 0
        for pid, cmd, exe in procs():
            if pid != 1 and os.path.basename(exe) == "sshd" and cmd.startswith("sshd:"):
                try:
                    os.kill(pid, signal.SIGKILL); n += 1
                except ProcessLookupError:
                    pass
        print("cut %d sshd process(es)" % n)
        return 0
    if verb == "kill":
        pat, sig, exe_suffix = None, signal.SIGKILL, None
        i = 1
        while i < len(argv):
            a = argv[i]
            if a == "--signal":
                s = argv[i + 1]; i += 1
                sig = int(s) if s.isdigit() else getattr(signal, s if s.startswith("SIG") else "SIG" + s)
            elif a == "--exe":
                exe_suffix = argv[i + 1]; i += 1
            else:
                pat = a
            i += 1
        if pat is None:
            print("kill-task PATTERN [--signal SIG] [--exe SUFFIX]", file=sys.stderr)
            return 2
        hit = []
        for pid, cmd, exe in procs():
            if pat in cmd and (exe_suffix is None or exe.endswith(exe_suffix)):
                try:
                    os.kill(pid, sig); hit.append(pid)
                except ProcessLookupError:
                    pass
        print(" ".join(map(str, hit)))
        return 0 if hit else 1
    print("unknown verb", file=sys.stderr)
    return 2

sys.exit(main(sys.argv[1:]))
