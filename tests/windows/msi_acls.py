#!/usr/bin/python3
"""Prints the access each object in the install folder ends up with once
the MSI's icacls calls have run: the folder itself ("."), each folder and
file the MSI installs, by its path in the install folder (docs\\x.md), and
each NEW_FILE named (files the service makes later in the install folder,
which inherit from it).

    msi_acls.py MSI [--calls FILE FOLDER | --install-txt FILE] NEW_FILE...
    msi_acls.py MSI --files

With --files it prints the paths of the files the MSI installs instead.

The calls are the MSI's icacls actions in their sequence (msiinfo export),
or, with --calls, the ones recorded under Wine by command_recorder.exe in
FILE, on paths in FOLDER, or, with --install-txt, the icacls lines of
INSTALL.txt for C:\\Program Files\\Hollenby (on the files the MSI installs;
"NT SERVICE\\Hollenby" is the service's SID). One line per object: NAME, a tab, its entries
sorted, "SID:RIGHTS" (the service's SID shown as SERVICE). Fails on an action
that is not a deferred icacls call in INSTALLDIR, or on icacls syntax it does
not model.

Inheritance as Windows applies it (without NP): an object that inherits
gets from its folder each entry marked (OI), for a file, or (CI), for a
folder; a folder also passes an (OI) entry without (CI) on as inherit-only,
to its own files. A folder's shown entries are those not inherit-only.
"""
import fnmatch
import hashlib
import re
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


def installed_paths(msi):
    """(folders, files) the MSI installs, as paths in INSTALLDIR."""
    directories = {row[0]: row for row in rows(msi, "Directory")}

    def path(directory):
        if directory == "INSTALLDIR":
            return ""
        if directory not in directories:
            fail(f"{directory} is not in INSTALLDIR")
        _, parent, default = directories[directory][:3]
        return path(parent) + default.split("|")[-1] + "\\"

    in_feature = {row[1] for row in rows(msi, "FeatureComponents")}
    component_dirs = {row[0]: row[2] for row in rows(msi, "Component") if row[0] in in_feature}
    files = [path(component_dirs[row[1]]) + row[2].split("|")[-1]
             for row in rows(msi, "File") if row[1] in component_dirs]
    folders = sorted({f.rsplit("\\", n)[0] for f in files for n in range(1, f.count("\\") + 1)})
    return folders, files


def parent(name):
    return name.rsplit("\\", 1)[0] if "\\" in name else "."


def install_txt_calls(path, service):
    """(pattern, arguments) of each icacls line of INSTALL.txt on the folder."""
    folder = "C:\\Program Files\\Hollenby"
    calls = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = shlex.split(line) if line.strip().startswith("icacls ") else []
            if len(words) < 2 or not words[1].lower().startswith(folder.lower()):
                continue
            target = words[1][len(folder):].removeprefix("\\") or "."
            arguments = [re.sub(r"^NT SERVICE\\Hollenby:", f"*{service}:", a, flags=re.I) for a in words[2:]]
            calls.append((target, arguments))
    if not calls:
        fail(f"no icacls line on {folder} in {path}")
    return calls


def model(calls, folders, installed, new_files):
    # Each object: whether it inherits from its folder, and its explicit
    # entries as (SID, flags, rights). Installed objects start inheriting.
    objects = {".": [True, []]} | {name: [True, []] for name in folders + installed + new_files}
    for pattern, arguments in calls:
        # What exists when the installer runs: the folder, its folders and
        # files. A wildcard matches both, in the one folder it names.
        pattern = pattern.removesuffix("\\.") or "."
        where, _, match = pattern.rpartition("\\")
        names = ["."] if pattern == "." else [
            n for n in folders + installed
            if parent(n).lower() == (where or ".").lower()
            and fnmatch.fnmatch(n.rpartition("\\")[2].lower(), match.lower())]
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
    # Each folder's entries, its inherited ones included, parents first.
    entries_of = {".": objects["."][1]}
    for name in sorted(folders, key=lambda n: n.count("\\")):
        inherits, entries = objects[name]
        inherited = []
        if inherits:
            for s, f, r in entries_of[parent(name)]:
                if "(CI)" in f:
                    inherited.append((s, f.replace("(IO)", ""), r))
                elif "(OI)" in f:
                    inherited.append((s, "(OI)(IO)", r))
        entries_of[name] = entries + inherited
    result = {}
    for name, (inherits, entries) in objects.items():
        if name in entries_of:
            effective = {(s, r) for s, f, r in entries_of[name] if "(IO)" not in f}
        else:
            effective = {(s, r) for s, _, r in entries}
            if inherits:
                effective |= {(s, r) for s, f, r in entries_of[parent(name)] if "(OI)" in f}
        result[name] = effective
    return result


def main():
    # The rule checked on a SID that Windows publishes.
    if service_sid("TrustedInstaller") != "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464":
        fail("the service SID rule is wrong")
    service = service_sid("Hollenby")
    msi, rest = sys.argv[1], sys.argv[2:]
    folders, installed = installed_paths(msi)
    if rest == ["--files"]:
        print("\n".join(installed))
        return
    if rest[:1] == ["--calls"]:
        calls, new_files = recorded_calls(rest[1], rest[2]), rest[3:]
    elif rest[:1] == ["--install-txt"]:
        calls, new_files = install_txt_calls(rest[1], service), rest[2:]
    else:
        calls, new_files = table_calls(msi), rest
    for name, entries in model(calls, folders, installed, new_files).items():
        shown = sorted(f"{'SERVICE' if s == service else s}:{r}" for s, r in entries)
        print(f"{name}\t{' '.join(shown)}")


if __name__ == "__main__":
    main()
