# ---- process effects ----------------------------------------------------

_recording = None  # the list of effects while a call runs, else None


def _written(flags):
    return isinstance(flags, int) and bool(
        flags & (os.O_WRONLY | os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_TRUNC))


def _own_path(path):
    """Paths the worker's own machinery writes while a call runs: compiled
    bytecode, the carriers of file arguments, the null device."""
    text = os.fsdecode(path) if isinstance(path, (str, bytes, os.PathLike)) else ""
    return (text == os.devnull or "__pycache__" in text
            or "/ostrel_files_" in text or "/ostrel_dirs_" in text)


def _joined(path, dir_fd):
    """`path` as text, made absolute when it is relative to an open directory
    (shutil.rmtree removes a tree's files by such names): the process's
    table of open files names the directory."""
    path = os.fsdecode(path)
    if isinstance(dir_fd, int) and dir_fd >= 0 and not os.path.isabs(path):
        try:
            return os.path.join(os.readlink(f"/proc/self/fd/{dir_fd}"), path)
        except OSError:  # no such table here: the name as it was given
            pass
    return path


def _effect(event, args):
    """(kind, path or None, text) of an audit event that changes the
    process's surroundings, else None."""
    if event == "open":
        path, _mode, flags = args
        # A directory opened for writing makes no file of that name: the
        # tempfile module's unnamed files (O_TMPFILE), and io.open's own
        # event before an opener opens the file it names.
        if isinstance(path, int) or not _written(flags) or _own_path(path) or os.path.isdir(path):
            return None
        path = os.fsdecode(path)
        return ("write", path, f"file written: {path}")
    if event in ("os.remove", "os.rmdir", "os.mkdir", "shutil.rmtree", "os.truncate",
                 "os.chmod", "os.chown", "os.utime", "os.mkfifo", "os.mknod"):
        path = args[0]
        if isinstance(path, int) or _own_path(path):
            return None
        # The directory file descriptor, where the event has one, comes last.
        path = _joined(path, args[-1] if event != "os.truncate" else None)
        kind = {"os.remove": "remove", "os.rmdir": "remove", "os.mkdir": "write"}.get(event, "")
        return (kind, path, f"{event.split('.')[-1]}: {path}")
    if event in ("os.rename", "os.link", "os.symlink"):
        if _own_path(args[0]) or _own_path(args[1]):
            return None
        source, target = os.fsdecode(args[0]), os.fsdecode(args[1])
        return ("", None, f"{event.split('.')[-1]}: {source} -> {target}")
    if event == "os.chdir":
        return ("", None, "working directory changed")
    if event == "os.putenv":
        return ("environment", args[0], f"environment variable set: {os.fsdecode(args[0])}")
    if event == "os.unsetenv":
        return ("environment", args[0], f"environment variable removed: {os.fsdecode(args[0])}")
    if event in ("subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "os.spawn",
                 "os.fork", "os.forkpty", "pty.spawn"):
        return ("", None, f"process started ({event})")
    if event == "os.kill":
        return ("", None, "signal sent to a process")
    return None


def lasting_effects(effects):
    """The texts of the effects that outlast the call: a file or directory
    the call made and removed again (a scratch file) leaves nothing."""
    made = {path for kind, path, _ in effects if kind == "write"}
    gone = {path for kind, path, _ in effects if kind == "remove"} & made
    return sorted({text for _, path, text in effects if path not in gone})


def _audit(event, args):
    recording = _recording
    if recording is None:
        return
    try:  # a hook's error would reach the code that caused the event
        effect = _effect(event, args)
        if effect is not None:
            recording.append(effect)
    except Exception:
        pass


_hooked = False


def _hook():
    """Installs the audit hook at the first call: an audit hook stays for
    the life of the process, and the caller, which loads this text too,
    needs none."""
    global _hooked
    if not _hooked:
        sys.addaudithook(_audit)
        _hooked = True


