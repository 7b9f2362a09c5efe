#!/usr/bin/python3
"""Runs a command confined as the [Service] section of a systemd unit
confines it, for tests on hosts where systemd is not the service manager.

    unit_sandbox.py UNIT UID GID ROOT -- COMMAND [ARG...]

Run as root. Applies the settings that can stop a program that works
elsewhere: ProtectSystem=strict with ReadWritePaths= (taken below ROOT),
UMask=, an empty CapabilityBoundingSet=, NoNewPrivileges=, SystemCallFilter=
(allow-list mode, groups as systemd-analyze lists them),
SystemCallErrorNumber=, SystemCallArchitectures=native,
RestrictAddressFamilies= (allow-list) and MemoryDenyWriteExecute=. The
command runs as UID:GID in /, with INVOCATION_ID and NOTIFY_SOCKET set as
systemd sets them; each notification is printed as "notify: TEXT". SIGTERM
and SIGINT are passed on; the exit status is the command's (128 + signal
when a signal ended it).
"""
import ctypes
import errno
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading

import seccomp

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 32, 4096, 16384, 1 << 18
CLONE_NEWNS = 0x00020000
MS_NOATIME, MS_NODIRATIME, MS_RELATIME = 1024, 2048, 1 << 21
ST_FLAGS = {1: MS_RDONLY, 2: MS_NOSUID, 4: MS_NODEV, 8: MS_NOEXEC,
            1024: MS_NOATIME, 2048: MS_NODIRATIME, 4096: MS_RELATIME}
PR_CAPBSET_DROP = 24
PROT_WRITE, PROT_EXEC = 2, 4

libc = ctypes.CDLL(None, use_errno=True)


def fail(text):
    print(f"unit_sandbox: {text}", file=sys.stderr)
    sys.exit(125)


def service_section(path):
    settings = {}
    section = None
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]":
                key, _, value = line.partition("=")
                settings.setdefault(key, []).append(value)
    return settings


def mount(source, target, flags):
    if libc.mount(source, target.encode(), None, flags, None) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), target)


def mount_points():
    with open("/proc/self/mountinfo", encoding="utf-8") as info:
        for line in info:
            point = line.split()[4]
            yield point.encode().decode("unicode_escape")


def remount(point, read_only):
    kept = sum(bit for st, bit in ST_FLAGS.items() if os.statvfs(point).f_flag & st and bit != MS_RDONLY)
    mount(None, point, MS_REMOUNT | MS_BIND | kept | (MS_RDONLY if read_only else 0))


def protect_system(settings, root):
    if settings.get("ProtectSystem", [""])[-1] != "strict":
        return
    writable = [root + p for value in settings.get("ReadWritePaths", []) for p in value.split()]
    for path in writable:
        mount(path.encode(), path, MS_BIND | MS_REC)
    for point in mount_points():
        if point.startswith(("/proc", "/sys", "/dev")):
            continue
        try:
            remount(point, True)
        except OSError as e:
            # Mounts hidden under others cannot be reached by their path.
            if point == "/" or e.errno not in (errno.ENOENT, errno.EACCES, errno.EINVAL):
                fail(f"cannot make {point} read-only: {e}")
    for path in writable:
        remount(path, False)


def syscall_groups():
    text = subprocess.run(["systemd-analyze", "syscall-filter"], check=True,
                          capture_output=True, text=True).stdout
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(names, groups):
    out = set()
    for name in names:
        out |= expand(groups[name], groups) if name.startswith("@") else {name}
    return out


def syscall_filter(settings):
    values = settings.get("SystemCallFilter", [])
    if not values:
        return None
    if values[0].startswith("~"):
        fail("only an allow-list SystemCallFilter= is emulated")
    groups = syscall_groups()
    allowed = set()
    for value in values:
        names = expand(value.lstrip("~").split(), groups)
        allowed = allowed - names if value.startswith("~") else allowed | names
    number = settings.get("SystemCallErrorNumber", [""])[-1]
    denied = seccomp.ERRNO(getattr(errno, number)) if number else seccomp.KILL_PROCESS
    f = seccomp.SyscallFilter(defaction=denied)
    families = settings.get("RestrictAddressFamilies", [""])[-1].split()
    mdwe = settings.get("MemoryDenyWriteExecute", [""])[-1] in ("true", "yes", "1")
    for name in sorted(allowed):
        if seccomp.resolve_syscall(seccomp.Arch.NATIVE, name) < 0:
            continue  # another architecture's
        if name == "socket" and families:
            for family in families:
                f.add_rule(seccomp.ALLOW, name, seccomp.Arg(0, seccomp.EQ, getattr(socket, family)))
        elif name == "mmap" and mdwe:
            for prot in (0, PROT_WRITE, PROT_EXEC):
                f.add_rule(seccomp.ALLOW, name, seccomp.Arg(2, seccomp.MASKED_EQ, PROT_WRITE | PROT_EXEC, prot))
        elif name in ("mprotect", "pkey_mprotect") and mdwe:
            f.add_rule(seccomp.ALLOW, name, seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, 0))
        else:
            f.add_rule(seccomp.ALLOW, name)
    return f


def child(settings, root, uid, gid, command, environment):
    if libc.unshare(CLONE_NEWNS) != 0:
        fail(f"unshare: {os.strerror(ctypes.get_errno())}")
    mount(None, "/", MS_REC | MS_PRIVATE)
    protect_system(settings, root)
    os.chdir("/")
    umask = settings.get("UMask", [""])[-1]
    if umask:
        os.umask(int(umask, 8))
    if settings.get("CapabilityBoundingSet", [None])[-1] == "":
        for cap in range(64):
            if libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
                break  # past the last capability the kernel knows
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
    f = syscall_filter(settings)
    if f is not None:
        f.load()  # sets no_new_privs first
    elif settings.get("NoNewPrivileges", [""])[-1] == "true":
        libc.prctl(38, 1, 0, 0, 0)
    os.execve(command[0], command, environment)


def main():
    if len(sys.argv) < 7 or sys.argv[5] != "--":
        fail("usage: unit_sandbox.py UNIT UID GID ROOT -- COMMAND [ARG...]")
    unit, uid, gid, root = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    command = sys.argv[6:]
    settings = service_section(unit)

    notify_dir = tempfile.mkdtemp(prefix="unit-sandbox.")
    notify_path = os.path.join(notify_dir, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    os.chmod(notify_dir, 0o755)
    os.chmod(notify_path, 0o777)
    environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                   "INVOCATION_ID": "0" * 32, "NOTIFY_SOCKET": notify_path}

    pid = os.fork()
    if pid == 0:
        try:
            child(settings, root, uid, gid, command, environment)
        finally:
            os._exit(126)

    def forward(number, _frame):
        os.kill(pid, number)
    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)

    def relay():
        while True:
            text = notify.recv(4096).decode(errors="replace")
            for line in text.splitlines():
                print(f"notify: {line}", flush=True)
    threading.Thread(target=relay, daemon=True).start()

    _, status = os.waitpid(pid, 0)
    os.unlink(notify_path)
    os.rmdir(notify_dir)
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
