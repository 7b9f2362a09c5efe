#!/usr/bin/python3
"""Tries what a service's sandbox should stop and prints, for each, "NAME
works" or "NAME refused": a write in DIR, a system call outside the usual
service groups (pidfd_getfd, here on its own standard input), a netlink socket, and memory
both writable and executable.

    sandbox_probe.py DIR
"""
import ctypes
import mmap
import os
import socket
import sys

import seccomp

libc = ctypes.CDLL(None, use_errno=True)


def write():
    open(os.path.join(sys.argv[1], "probe"), "w").close()
    os.unlink(os.path.join(sys.argv[1], "probe"))


def take_own_descriptor():
    number = seccomp.resolve_syscall(seccomp.Arch.NATIVE, "pidfd_getfd")
    pidfd = os.pidfd_open(os.getpid())
    fd = libc.syscall(number, pidfd, 0, 0)
    os.close(pidfd)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "pidfd_getfd")
    os.close(fd)


def netlink():
    socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0).close()


def writable_and_executable():
    mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC).close()


for name, action in (("write", write), ("syscall", take_own_descriptor), ("netlink", netlink),
                     ("wx", writable_and_executable)):
    try:
        action()
        print(name, "works")
    except OSError:
        print(name, "refused")
