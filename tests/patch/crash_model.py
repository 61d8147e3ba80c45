#!/usr/bin/env python3
"""Replays a command's file-system calls under a power-cut model.

Runs COMMAND under strace, rebuilds from the recorded calls what the game
folder GAME holds and what of it is durable after each call, and reports
every way in which a power cut after some call leaves the folder wrong:

- patcher.file can hold the new number while a path of the game folder is
  not what the run left there (missing, an old or another file, a file whose
  data may be lost, a deleted path back);
- with --main, the main archive can be missing, or the new archive can be
  in place with data that may be lost, or while its backup (--backup) can be
  missing.

The model (what a power cut may leave):
- data written to a file since its last fsync/fdatasync may be lost;
- an entry made, renamed, linked or removed in a folder since that folder's
  last fsync may be missing; a folder's changes reach the disk in order (a
  prefix of them), and different folders reach it independently;
- fsync of a file does not make its name durable; syncfs and sync make
  everything durable.
Everything in GAME before the run is taken as durable.

CRASH_MODEL_LOG=FILE keeps the strace log (as --log does).

Exit status: 0 with no violation, 1 with violations (each printed once),
2 when the command failed or the model lost track of the folder.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

TRACED = ("open,openat,openat2,creat,close,dup,dup2,dup3,fcntl,write,pwrite64,writev,pwritev,pwritev2,"
          "ftruncate,truncate,fallocate,copy_file_range,sendfile,splice,rename,renameat,renameat2,link,linkat,"
          "unlink,unlinkat,mkdir,mkdirat,rmdir,fsync,fdatasync,syncfs,sync,chdir,fchdir")
# Calls whose buffers are not needed: printed as numbers, which keeps the log small.
RAW = "write,pwrite64,writev,pwritev,pwritev2"

OUTSIDE = object()  # anything not below GAME


class File:
    def __init__(self, ident):
        self.id = ident  # the same in every replay of one log
        self.dirty = False  # data written since the last flush


class Dir:
    def __init__(self, ident, parent):
        self.id = ident
        self.parent = parent
        self.entries = {}
        self.durable = {}
        self.pending = []  # (name, object or None) since the last flush

    def set(self, name, obj):
        if obj is None:
            self.entries.pop(name, None)
        else:
            self.entries[name] = obj
        self.pending.append((name, obj))

    def flush(self):
        self.durable = dict(self.entries)
        self.pending = []

    def states(self):
        """Number of states a cut may leave: every prefix of the pending changes."""
        return len(self.pending) + 1

    def value_after(self, name, prefix):
        value = self.durable.get(name)
        for n, obj in self.pending[:prefix]:
            if n == name:
                value = obj
        return value

    def values(self, name, prefixes):
        out = set()
        value = self.durable.get(name)
        changes = [(i + 1, obj) for i, (n, obj) in enumerate(self.pending) if n == name]
        # The value at prefix k is that of the last change of NAME within it.
        marks = [0] + [k for k, _ in changes]
        vals = [value] + [obj for _, obj in changes]
        for k in prefixes:
            j = 0
            while j + 1 < len(marks) and marks[j + 1] <= k:
                j += 1
            out.add(vals[j])
        return out


def split_args(text):
    """Top-level comma-separated arguments of a strace call."""
    args, depth, cur, i, quoted = [], 0, "", 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            cur += c
            if c == "\\" and i + 1 < len(text):
                cur += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            cur += c
        elif c in "{[(":
            depth += 1
            cur += c
        elif c in "}])":
            depth -= 1
            cur += c
        elif c == "," and depth == 0:
            args.append(cur.strip())
            cur = ""
        else:
            cur += c
        i += 1
    if cur.strip():
        args.append(cur.strip())
    return args


def unquote(arg):
    if not arg.startswith('"'):
        return None
    body = arg[1:arg.rindex('"')]
    return body.encode("latin-1").decode("unicode_escape").encode("latin-1").decode("utf-8", "replace")


LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\w+)")


def parse_log(path):
    """The completed calls in the order they returned: (pid, name, args, result)."""
    pending = {}
    calls = []
    with open(path, encoding="latin-1") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            pid, rest = m.group(1), m.group(2)
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
                # A descriptor is free once its close has begun: another
                # thread may be given the number before this close returns.
                c = re.match(r"^close\((\d+)$", pending[pid])
                if c:
                    calls.append((pid, "close", [c.group(1)], 0))
                    pending[pid] = None
                continue
            r = re.match(r"^<\.\.\. (\w+) resumed>(.*)$", rest)
            if r:
                started = pending.pop(pid, r.group(1) + "(")
                if started is None:
                    continue  # a close, taken when it began
                rest = started + r.group(2)
            c = CALL.match(rest)
            if not c:
                continue
            result = c.group(3)
            try:
                value = int(result, 0)
            except ValueError:
                continue
            calls.append((pid, c.group(1), split_args(c.group(2)), value))
    return calls


class Model:
    def __init__(self, game):
        self.game = os.path.realpath(game)
        self.count = 0
        self.root = Dir(self.ident(), None)
        self.fds = {}
        self.cwd = OUTSIDE
        self.load(self.root, self.game)
        self.root.flush()

    def ident(self):
        self.count += 1
        return self.count

    def load(self, folder, path):
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            if os.path.isdir(full) and not os.path.islink(full):
                sub = Dir(self.ident(), folder)
                folder.entries[name] = sub
                self.load(sub, full)
                sub.flush()
            else:
                folder.entries[name] = File(self.ident())
        folder.flush()

    def start(self, cwd):
        self.cwd = self.from_absolute(os.path.realpath(cwd))

    def from_absolute(self, path):
        if path == self.game:
            return self.root
        if path.startswith(self.game + "/"):
            return self.walk(self.root, path[len(self.game) + 1:])
        return OUTSIDE

    def walk(self, start, path):
        """The folder and leaf name PATH names from START (the folder itself for a last '.'), or OUTSIDE."""
        parent, leaf = self.locate(start, path)
        if parent is OUTSIDE:
            return OUTSIDE
        if leaf is None:
            return parent
        obj = parent.entries.get(leaf)
        return obj if obj is not None else OUTSIDE

    def locate(self, start, path):
        """(folder, last component) for PATH from START; leaf None when PATH names START's folder chain itself."""
        if path.startswith("/"):
            return self.locate(self.root, path[len(self.game) + 1:]) if (path + "/").startswith(self.game + "/") else (OUTSIDE, None)
        if start is OUTSIDE or not isinstance(start, Dir):
            return OUTSIDE, None
        parts = [p for p in path.split("/") if p not in ("", ".")]
        cur = start
        for i, p in enumerate(parts):
            last = i == len(parts) - 1
            if p == "..":
                if cur.parent is None:
                    return OUTSIDE, None
                cur = cur.parent
                if last:
                    return cur, None
                continue
            if last:
                return cur, p
            nxt = cur.entries.get(p)
            if not isinstance(nxt, Dir):
                return OUTSIDE, None
            cur = nxt
        return cur, None

    def base(self, arg):
        if arg == "AT_FDCWD":
            return self.cwd
        try:
            return self.fds.get(int(arg, 0), OUTSIDE)
        except ValueError:
            return OUTSIDE

    def at(self, dirarg, patharg):
        path = unquote(patharg)
        if path is None:
            return OUTSIDE, None
        return self.locate(self.base(dirarg), path)

    def fd_of(self, arg):
        try:
            return self.fds.get(int(arg, 0), OUTSIDE)
        except ValueError:
            return OUTSIDE


    def open_at(self, dirarg, patharg, flags, fd):
        parent, leaf = self.at(dirarg, patharg)
        if parent is OUTSIDE:
            self.fds[fd] = OUTSIDE
            return
        if leaf is None:
            self.fds[fd] = parent
            return
        obj = parent.entries.get(leaf)
        if obj is None and "O_CREAT" in flags:
            obj = File(self.ident())
            parent.set(leaf, obj)
        elif isinstance(obj, File) and "O_TRUNC" in flags:
            obj.dirty = True
        self.fds[fd] = obj if obj is not None else OUTSIDE

    def everything_durable(self):
        stack = [self.root]
        while stack:
            d = stack.pop()
            d.flush()
            for obj in d.entries.values():
                if isinstance(obj, Dir):
                    stack.append(obj)
                else:
                    obj.dirty = False
        for obj in self.fds.values():
            if isinstance(obj, File):
                obj.dirty = False

    def move(self, fromdir, frompath, todir, topath, keep_source):
        src, sname = self.at(fromdir, frompath)
        dst, dname = self.at(todir, topath)
        if src is OUTSIDE or sname is None:
            return
        obj = src.entries.get(sname)
        if obj is None:
            return
        if dst is OUTSIDE or dname is None:
            if not keep_source:
                src.set(sname, None)
            return
        if not keep_source:
            src.set(sname, None)
        dst.set(dname, obj)
        if isinstance(obj, Dir):
            obj.parent = dst

    def apply(self, name, args, result):
        if result < 0:
            return
        if name in ("open", "creat"):
            flags = args[1] if len(args) > 1 else ""
            if name == "creat":
                flags = "O_CREAT|O_TRUNC"
            self.open_at("AT_FDCWD", args[0], flags, result)
        elif name == "openat":
            self.open_at(args[0], args[1], args[2], result)
        elif name == "openat2":
            self.open_at(args[0], args[1], args[2], result)
        elif name == "close":
            self.fds.pop(int(args[0], 0), None)
        elif name in ("dup", "dup2", "dup3"):
            self.fds[result] = self.fd_of(args[0])
        elif name == "fcntl":
            if args[1].startswith("F_DUPFD"):
                self.fds[result] = self.fd_of(args[0])
        elif name in ("write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "fallocate"):
            obj = self.fd_of(args[0])
            if isinstance(obj, File):
                obj.dirty = True
        elif name in ("copy_file_range", "sendfile", "splice"):
            obj = self.fd_of(args[2] if name != "sendfile" else args[0])
            if isinstance(obj, File):
                obj.dirty = True
        elif name == "truncate":
            obj = self.walk(self.cwd, unquote(args[0]) or "")
            if isinstance(obj, File):
                obj.dirty = True
        elif name in ("fsync", "fdatasync"):
            obj = self.fd_of(args[0])
            if isinstance(obj, File):
                obj.dirty = False
            elif isinstance(obj, Dir):
                obj.flush()
        elif name in ("syncfs", "sync"):
            self.everything_durable()
        elif name == "rename":
            self.move("AT_FDCWD", args[0], "AT_FDCWD", args[1], False)
        elif name in ("renameat", "renameat2"):
            self.move(args[0], args[1], args[2], args[3], False)
        elif name == "link":
            self.move("AT_FDCWD", args[0], "AT_FDCWD", args[1], True)
        elif name == "linkat":
            self.move(args[0], args[1], args[2], args[3], True)
        elif name in ("unlink", "rmdir"):
            parent, leaf = self.at("AT_FDCWD", args[0])
            if parent is not OUTSIDE and leaf is not None:
                parent.set(leaf, None)
        elif name == "unlinkat":
            parent, leaf = self.at(args[0], args[1])
            if parent is not OUTSIDE and leaf is not None:
                parent.set(leaf, None)
        elif name in ("mkdir", "mkdirat"):
            dirarg, patharg = ("AT_FDCWD", args[0]) if name == "mkdir" else (args[0], args[1])
            parent, leaf = self.at(dirarg, patharg)
            if parent is not OUTSIDE and leaf is not None:
                parent.set(leaf, Dir(self.ident(), parent))
        elif name == "chdir":
            self.cwd = self.walk(self.cwd, unquote(args[0]) or "")
            if unquote(args[0]) and unquote(args[0]).startswith("/"):
                self.cwd = self.from_absolute(os.path.realpath(unquote(args[0])))
        elif name == "fchdir":
            self.cwd = self.fd_of(args[0])


def tree_paths(folder, prefix=""):
    out = {}
    for name, obj in folder.entries.items():
        path = prefix + name
        out[path] = obj
        if isinstance(obj, Dir):
            out.update(tree_paths(obj, path + "/"))
    return out


def disk_paths(game):
    out = set()
    for top, dirs, files in os.walk(game):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(top, n), game))
    return out


def possible(model, path, root_prefixes):
    """Every object a cut may leave at PATH (None: nothing there)."""
    objs = {model.root}
    for part in path.split("/"):
        nxt = set()
        for obj in objs:
            if not isinstance(obj, Dir):
                nxt.add(None)
                continue
            prefixes = root_prefixes if obj is model.root else range(obj.states())
            nxt |= obj.values(part, prefixes)
        objs = nxt
    return objs


def ignored(path, ignores):
    return any(path == i or (i.endswith("/") and (path + "/").startswith(i)) for i in ignores)


class Checker:
    """Checks the crash states after each call against the final tree."""

    def __init__(self, a, model, final, initial):
        self.a = a
        self.model = model
        self.final = final  # path -> object id at the end
        self.pf = final.get("patcher.file")
        self.old_main = initial.get(a.main) if a.main else None
        self.new_main = final.get(a.main) if a.main else None
        self.checked = sorted(p for p in set(final) | set(initial)
                              if p != "patcher.file" and not ignored(p, a.ignore))
        self.violations = {}

    def note(self, step, call, what):
        if what not in self.violations:
            self.violations[what] = (step, call)

    def check(self, step, call):
        root = self.model.root
        # patcher.file new: the root prefixes that name its new file, its data on disk.
        pf_prefixes = []
        if self.pf is not None:
            for k in range(root.states()):
                v = root.value_after("patcher.file", k)
                if v is not None and v.id == self.pf and not v.dirty:
                    pf_prefixes.append(k)
        for path in self.checked if pf_prefixes else []:
            want = self.final.get(path)
            for got in possible(self.model, path, pf_prefixes):
                gid = got.id if got is not None else None
                if gid != want:
                    self.note(step, call, "patcher.file is new while %s is %s" %
                              (path, "missing" if gid is None else ("back" if want is None else "another file")))
                elif isinstance(got, File) and got.dirty:
                    self.note(step, call, "patcher.file is new while the data of %s may be lost" % path)
        if self.a.main and self.old_main is not None:
            all_root = range(root.states())
            mains = possible(self.model, self.a.main, all_root)
            for got in mains:
                if got is None:
                    self.note(step, call, "the main archive %s may be missing" % self.a.main)
                elif got.id == self.old_main:
                    continue
                elif got.id != self.new_main:
                    self.note(step, call, "the main archive %s may be another file" % self.a.main)
                else:
                    if got.dirty:
                        self.note(step, call, "the new main archive may be in place with its data lost")
                    if self.a.backup:
                        for b in possible(self.model, self.a.backup, all_root):
                            if b is None or b.id != self.old_main:
                                self.note(step, call, "the new main archive may be in place while the backup %s is %s"
                                          % (self.a.backup, "missing" if b is None else "another file"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--game", required=True)
    ap.add_argument("--ignore", action="append", default=[], help="a path, or a folder ending in /, not checked")
    ap.add_argument("--main", help="the main archive, relative to GAME")
    ap.add_argument("--backup", help="its backup, relative to GAME")
    ap.add_argument("--preload", help="a library preloaded into the command only")
    ap.add_argument("--log", help="keep the strace log here")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    command = a.command[1:] if a.command and a.command[0] == "--" else a.command

    # Two models of the folder as it is before the run: one replayed to the
    # end gives the final tree, the other is replayed call by call.
    ending, stepping = Model(a.game), Model(a.game)
    ending.start(os.getcwd())
    stepping.start(os.getcwd())
    initial = {p: o.id for p, o in tree_paths(stepping.root).items()}

    a.log = a.log or os.environ.get("CRASH_MODEL_LOG")  # kept for a look at a failing run
    log = a.log or tempfile.mkstemp(prefix="crash-model-", suffix=".log")[1]
    strace = ["strace", "-f", "-qq", "-o", log, "-e", "trace=" + TRACED, "-e", "raw=" + RAW, "-e", "signal=none",
              "-s", "4096"]
    if a.preload:
        strace += ["-E", "LD_PRELOAD=" + a.preload]
    run = subprocess.run(strace + ["--"] + command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    calls = parse_log(log)
    if not a.log:
        os.unlink(log)
    if run.returncode != 0:
        sys.stderr.write(run.stderr.decode("utf-8", "replace"))
        print("command failed with status %d" % run.returncode)
        return 2

    for _, name, args, result in calls:
        ending.apply(name, args, result)
    final_objs = tree_paths(ending.root)
    on_disk = disk_paths(ending.game)
    if set(final_objs) != on_disk:
        print("model out of step with the disk: only in the model %s, only on disk %s" %
              (sorted(set(final_objs) - on_disk)[:10], sorted(on_disk - set(final_objs))[:10]))
        return 2
    final = {p: o.id for p, o in final_objs.items()}

    checker = Checker(a, stepping, final, initial)
    flushes = 0
    for step, (pid, name, args, result) in enumerate(calls):
        stepping.apply(name, args, result)
        if result >= 0 and name in ("fsync", "fdatasync", "syncfs", "sync"):
            flushes += 1
        if name in ("write", "pwrite64", "writev", "pwritev", "pwritev2", "close", "fcntl", "dup", "dup2", "dup3",
                    "chdir", "fchdir") or result < 0:
            continue  # nothing a cut could show differently (or the data of the file, checked at its next change)
        checker.check(step, "%s(%s) = %d" % (name, ", ".join(args), result))
    checker.check(len(calls), "the end of the run")
    print("%d calls replayed, %d flushes, %d checked paths" % (len(calls), flushes, len(checker.checked)))
    for what, (step, call) in sorted(checker.violations.items(), key=lambda kv: kv[1][0]):
        print("violation: %s (after call %d: %s)" % (what, step, call[:200]))
    print("%d violations" % len(checker.violations))
    return 1 if checker.violations else 0


if __name__ == "__main__":
    sys.exit(main())
