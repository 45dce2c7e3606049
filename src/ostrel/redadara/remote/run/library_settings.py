# ---- the libraries' settings ------------------------------------------------
#
# The settings of the libraries programs change most, read while the
# library is loaded; each with the value a fresh import of it holds, for a
# call that loaded the library itself.


# A decimal context by what it holds (its precision, rounding, exponent
# limits, flags and traps), as its reduction gives them at a third of its
# repr's cost. A call that loaded decimal itself is compared with a fresh
# import's context.
def _decimal(decimal):
    return decimal.getcontext().__reduce__()[1]


def _fresh_decimal(decimal):
    return decimal.Context(prec=28, rounding=decimal.ROUND_HALF_EVEN, Emin=-999999, Emax=999999,
                           capitals=1, clamp=0, flags=[],
                           traps=[decimal.InvalidOperation, decimal.DivisionByZero,
                                  decimal.Overflow]).__reduce__()[1]


def _pandas_groups(config):
    """[(dotted prefix, table)] of pandas' option tables, in the order their
    options are read: the nested dicts whose dotted name is no option's (an
    option's value may itself be a dict: a formatter per column)."""
    registered = config._registered_options
    groups, todo = [], [("", config._global_config)]
    while todo:
        prefix, table = todo.pop()
        groups.append((prefix, table))
        todo += [(f"{prefix}{key}.", value) for key, value in table.items()
                 if type(value) is dict and prefix + key not in registered]
    return groups


def _pandas_keys(prefix, table, registered):
    """The keys of the options a table of `_pandas_groups` holds itself."""
    return [key for key, value in table.items()
            if type(value) is not dict or prefix + key in registered]


# (pandas' table, its number of options, [(a nested table, a getter of its
# options' values)]): where each option's value lies, found once per table
# and number of options (options are registered as pandas is imported).
_pandas_places = (None, 0, [])


def _pandas_options(pandas):
    """Every option's value, in the order of the options' table."""
    global _pandas_places
    config = pandas._config.config
    table, count, places = _pandas_places
    if table is not config._global_config or count != len(config._registered_options):
        table, places = config._global_config, []
        for prefix, nested in _pandas_groups(config):
            keys = _pandas_keys(prefix, nested, config._registered_options)
            if keys:
                getter = operator.itemgetter(*keys)
                places.append((nested, (lambda t, g=getter: (g(t),)) if len(keys) == 1 else getter))
        _pandas_places = (table, len(config._registered_options), places)
    values = []
    for nested, getter in places:
        values += getter(nested)
    return values


def _pandas_names(pandas):
    config = pandas._config.config
    return [prefix + key for prefix, table in _pandas_groups(config)
            for key in _pandas_keys(prefix, table, config._registered_options)]


def _changed_pandas(pandas, before, after):
    if len(before) != len(after):
        return ["pandas options"]
    return [f"pandas option {name}" for name, was, now in
            zip(_pandas_names(pandas), before, after) if not _same(was, now)]


def _put_back_pandas(pandas, before, after):
    if len(before) == len(after):
        for name, was, now in zip(_pandas_names(pandas), before, after):
            if not _same(was, now):
                pandas.set_option(name, was)


def _fresh_pandas(pandas):
    options = pandas._config.config._registered_options
    return [options[name].defval for name in _pandas_names(pandas)]


def _rc_values(matplotlib):
    return list(dict.values(matplotlib.rcParams))


def _changed_rc(matplotlib, before, after):
    # The backend is resolved by pyplot itself when first asked for.
    return [f"matplotlib's rcParams[{name!r}]" for name, was, now in
            zip(dict.keys(matplotlib.rcParams), before, after)
            if name != "backend" and not _same(was, now)]


def _put_back_rc(matplotlib, before, after):
    for name, was, now in zip(list(dict.keys(matplotlib.rcParams)), before, after):
        if name != "backend" and not _same(was, now):
            matplotlib.rcParams[name] = was


def _fresh_rc(matplotlib):
    original = matplotlib.rcParamsOrig
    return [dict.get(original, name) for name in dict.keys(matplotlib.rcParams)]


def _changed_sklearn(sklearn, before, after):
    return [f"scikit-learn's config {name}" for name in sorted(before.keys() | after.keys())
            if not _same(before.get(name), after.get(name))]


def _put_back_sklearn(sklearn, before, after):
    sklearn.set_config(**{name: value for name, value in before.items()
                          if not _same(value, after.get(name))})


_TORCH = (("get_num_threads", "set_num_threads"), ("get_default_dtype", "set_default_dtype"),
          ("is_grad_enabled", "set_grad_enabled"),
          ("are_deterministic_algorithms_enabled", "use_deterministic_algorithms"))


def _torch(torch):
    return tuple(getattr(torch, getter)() if hasattr(torch, getter) else None
                 for getter, _ in _TORCH)


def _put_back_torch(torch, before, after):
    for (_, setter), was, now in zip(_TORCH, before, after):
        if not _same(was, now):
            getattr(torch, setter)(was)


def _changed_special(special, before, after):
    return [f"scipy.special's error state ({name})" for name in sorted(before.keys() | after.keys())
            if before.get(name) != after.get(name)]


def _put_back_special(special, before, after):
    special.seterr(**before)
