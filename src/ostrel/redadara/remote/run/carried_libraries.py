

# ---- the caller's library settings, applied -----------------------------------
#
# A library's settings travel as what the caller has set otherwise than the
# library's own defaults ({library: {name: value}}). The call sees the
# defaults with those on top: each setting applied only where the worker's
# value differs, the worker's own put back after the call. A library the
# caller set something of is imported here first (load_as_caller); one it
# set nothing of is not (torch's threads and scipy.special's state travel
# whole while the caller has them loaded).


def _pandas_place(table, name):
    """(the nested table that holds the option `name`, its key there)."""
    *path, last = name.split(".")
    for part in path:
        table = table[part]
    return table, last


def _pandas_values(pandas, names):
    table = pandas._config.config._global_config
    return [nested[key] for nested, key in (_pandas_place(table, name) for name in names)]


def _put_pandas(pandas, name, value):
    """One option: straight into pandas' table where the option runs no
    callback when set (set_option matches the name against every option's
    at each call), else through set_option."""
    config = pandas._config.config
    option = config._registered_options.get(name)
    if option is None or option.cb is not None:
        pandas.set_option(name, value)
        return
    nested, key = _pandas_place(config._global_config, name)
    nested[key] = value


def _pandas_defaults(pandas):
    options = pandas._config.config._registered_options
    return {name: options[name].defval for name in _pandas_names(pandas)}


def _rc(matplotlib, names):
    return [dict.__getitem__(matplotlib.rcParams, name) for name in names]


def _put_rc(matplotlib, name, value):
    # The caller's value passed rcParams' validation there.
    dict.__setitem__(matplotlib.rcParams, name, value)


# rcParams as matplotlib ships them (not as a matplotlibrc of one machine
# sets them). The backend is each process's own.
def _rc_defaults(matplotlib):
    defaults = dict(dict.items(matplotlib.rcParamsDefault))
    defaults.pop("backend", None)
    return defaults


def _sklearn(sklearn, names):
    config = sklearn.get_config()
    return [config[name] for name in names]


def _put_sklearn(sklearn, name, value):
    sklearn.set_config(**{name: value})


# torch's settings by the names the caller sends them under; the default
# dtype travels by its name. The number of threads has no default that
# holds on every machine: it travels whenever the caller has torch.
_TORCH_SETTINGS = {"threads": ("get_num_threads", "set_num_threads"),
                   "dtype": ("get_default_dtype", "set_default_dtype"),
                   "grad": ("is_grad_enabled", "set_grad_enabled"),
                   "deterministic": ("are_deterministic_algorithms_enabled",
                                     "use_deterministic_algorithms")}


def _torch_settings(torch, names):
    values = [getattr(torch, _TORCH_SETTINGS[name][0])() for name in names]
    return [str(value).rpartition(".")[2] if name == "dtype" else value
            for name, value in zip(names, values)]


def _put_torch(torch, name, value):
    if name == "dtype" and isinstance(value, str):
        value = getattr(torch, value, value)
    getattr(torch, _TORCH_SETTINGS[name][1])(value)


def _special(special, names):
    state = special.geterr()
    return [state[name] for name in names]


def _put_special(special, name, value):
    special.seterr(**{name: value})


def _special_defaults(special):
    """The error state a thread starts with (each thread has its own)."""
    import threading
    found = []
    reader = threading.Thread(target=lambda: found.append(special.geterr()))
    reader.start()
    reader.join()
    return found[0]


# library (the module's name): (read(module, names) -> [value], put(module,
# name, value), defaults(module) -> {name: value}: those the worker holds
# when no caller sent any. The caller sends torch's threads and
# scipy.special's state whole: the worker's own stand for its defaults.
CARRIED_LIBRARIES = {
    "pandas": (_pandas_values, _put_pandas, _pandas_defaults),
    "matplotlib": (_rc, _put_rc, _rc_defaults),
    "sklearn": (_sklearn, _put_sklearn, lambda sklearn: dict(sklearn._config._global_config)),
    "torch": (_torch_settings, _put_torch,
              lambda torch: {"dtype": "float32", "grad": True, "deterministic": False}),
    "scipy.special": (_special, _put_special, lambda special: {}),
}

# id(module) -> (module, its defaults, the worker's own settings that differ
# from them): worked out once per module, since every call puts the
# worker's own back.
_library_baselines = {}


def _baseline(module, read, defaults):
    known = _library_baselines.get(id(module))
    if known is None or known[0] is not module:
        values = defaults(module)
        own = {}
        for name, default in values.items():
            try:
                value, = read(module, (name,))
            except Exception:  # a default this version holds no value for
                continue
            if not _same(value, default):
                own[name] = value
        known = _library_baselines[id(module)] = (module, values, own)
    return known[1], known[2]


def _apply_libraries(sent, undo, refused):
    """Each loaded library's settings as the caller has them: its defaults
    with what the caller `sent` on top. What cannot be set here goes to
    `refused`: the call would not see the caller's setting."""
    sent = sent or {}
    modules = sys.modules
    for library, (read, put, defaults) in CARRIED_LIBRARIES.items():
        module = modules.get(library)
        if module is None:
            continue  # not loaded here: a call that loads it gets its defaults
        wanted = sent.get(library) or {}
        try:
            values, own = _baseline(module, read, defaults)
        except Exception:
            if wanted:
                refused.append(f"{library}'s settings, which the worker cannot read")
            continue
        names = (*wanted, *(n for n in own if n not in wanted))
        if not names:
            continue
        try:
            now = read(module, names)
        except Exception:  # a name unknown to this version
            now = [_UNREAD] * len(names)
        for name, was in zip(names, now):
            value = wanted[name] if name in wanted else values[name]
            if _same(was, value):
                continue
            try:
                if was is _UNREAD:
                    was, = read(module, (name,))
                put(module, name, value)
            except Exception:  # unknown to this version, or refused
                refused.append(f"{library}'s setting {name}, which the worker cannot set")
                continue
            undo.append((put, module, name, was))


_UNREAD = object()


_LIMITS = (("the recursion limit", sys.getrecursionlimit, sys.setrecursionlimit),
           ("the int max str digits", sys.get_int_max_str_digits, sys.set_int_max_str_digits))


def _apply_limits(sent, undo, refused):
    """The recursion limit and the int max str digits, as the caller has
    them: a program that raised them counts on them in its calls."""
    for (label, read, put), value in zip(_LIMITS, sent or ()):
        was = read()
        if was == value:
            continue
        try:
            put(value)
        except (ValueError, RecursionError):  # too low for the worker's own frames
            refused.append(f"{label}, which the worker cannot set to {value}")
            continue
        undo.append((put, was))
