#!/usr/bin/python3
"""Prints the access each object in the install folder ends up with once
the MSI's icacls calls have run: the folder itself ("."), each file the MSI
installs, and each NEW_FILE named (files the service makes later, which
inherit from the folder).

    msi_acls.py MSI [--calls FILE FOLDER] NEW_FILE...

The calls are the MSI's icacls actions in their sequence (msiinfo export),
or, with --calls, the ones recorded under Wine by command_recorder.exe in
FILE, on paths in FOLDER. One line per object: NAME, a tab, its entries
sorted, "SID:RIGHTS" (the service's SID shown as SERVICE). Fails on an action
that is not a deferred icacls call in INSTALLDIR, or on icacls syntax it does
not model.
"""
import fnmatch
import hashlib
import shlex
import struct
import subprocess
import sys


def fail(text):
    print(f"msi_acls: {text}", file=sys.stderr)
    sys.exit(1)


def rows(msi, table):
    text = subprocess.run(["msiinfo", "export", msi, table], check=True, capture_output=True,
                          text=True).stdout.replace("\r", "")
    return [line.split("\t") for line in text.splitlines()[3:] if line]


def service_sid(name):
    digest = hashlib.sha1(name.upper().encode("utf-16-le")).digest()
    return "S-1-5-80-" + "-".join(str(n) for n in struct.unpack("<5I", digest))


def table_calls(msi):
    """(pattern, arguments) of each icacls action, in sequence order."""
    properties = {row[0]: row[1] for row in rows(msi, "Property")}
    actions = {row[0]: row for row in rows(msi, "CustomAction")}
    calls = []
    for _, name in sorted((int(r[2]), r[0]) for r in rows(msi, "InstallExecuteSequence")):
        if name not in actions or not name.startswith("Acl"):
            continue
        _, kind, source, target = actions[name][:4]
        if kind != "3106" or source != "INSTALLDIR":
            fail(f"{name} is type {kind} in {source}, not a deferred program run in INSTALLDIR")
        command = target.replace("[HOLLENBY_SID]", properties["HOLLENBY_SID"])
        program, path, *arguments = shlex.split(command)
        if program != "[System64Folder]icacls.exe" or not path.startswith("[INSTALLDIR]"):
            fail(f"{name} runs {program} on {path}")
        calls.append((path.removeprefix("[INSTALLDIR]"), arguments))
    return calls


def recorded_calls(path, folder):
    """(pattern, arguments) of each call command_recorder.exe wrote."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    calls = []
    for block in text.split("\n\n"):
        if not block.strip():
            continue
        target, *arguments = block.strip("\n").split("\n")
        if not target.lower().startswith(folder.lower()):
            fail(f"a call on {target}, outside {folder}")
        calls.append((target[len(folder):], arguments))
    return calls


def model(calls, installed, new_files):
    # Each object: whether it inherits from the folder, and its explicit
    # entries as (SID, flags, rights). Installed files start inheriting.
    objects = {".": [True, []]} | {name: [True, []] for name in installed + new_files}
    for pattern, arguments in calls:
        # What exists when the installer runs: the folder and its files.
        names = ["."] if pattern == "." else [
            n for n in installed if fnmatch.fnmatch(n.lower(), pattern.lower())]
        if not names:
            fail(f"a call matches nothing: {pattern}")
        replace = None
        for argument in arguments:
            if argument == "/inheritance:r":
                for n in names:
                    objects[n][0] = False
            elif argument in ("/grant", "/grant:r"):
                replace = argument == "/grant:r"
            elif replace is not None and argument.startswith("*S-") and ":" in argument:
                sid, spec = argument[1:].split(":", 1)
                flags = ""
                while spec.startswith(("(OI)", "(CI)", "(IO)")):
                    flags, spec = flags + spec[:4], spec[4:]
                for n in names:
                    if replace:
                        objects[n][1] = [e for e in objects[n][1] if e[0] != sid]
                    objects[n][1].append((sid, flags, spec))
            else:
                fail(f"unmodelled argument {argument}")
    if objects["."][0]:
        fail("the folder keeps what it inherits from Program Files")
    folder = objects["."][1]
    result = {}
    for name, (inherits, entries) in objects.items():
        if name == ".":
            effective = {(s, r) for s, f, r in entries if "(IO)" not in f}
        else:
            effective = {(s, r) for s, _, r in entries}
            if inherits:
                effective |= {(s, r) for s, f, r in folder if "(OI)" in f}
        result[name] = effective
    return result


def main():
    # The rule checked on a SID that Windows publishes.
    if service_sid("TrustedInstaller") != "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464":
        fail("the service SID rule is wrong")
    service = service_sid("Hollenby")
    msi, rest = sys.argv[1], sys.argv[2:]
    if rest[:1] == ["--calls"]:
        calls, new_files = recorded_calls(rest[1], rest[2]), rest[3:]
    else:
        calls, new_files = table_calls(msi), rest
    installed = [row[2] for row in rows(msi, "File")]
    for name, entries in model(calls, installed, new_files).items():
        shown = sorted(f"{'SERVICE' if s == service else s}:{r}" for s, r in entries)
        print(f"{name}\t{' '.join(shown)}")


if __name__ == "__main__":
    main()
