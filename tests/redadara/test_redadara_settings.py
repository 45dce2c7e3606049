import inspect

import pytest

import ostrel.redadara as redadara
from redadara_support import run_python

VAR = "OSTREL_REDADARA_READER_UNDER_TEST"
UNSET = object()  # marks a variable that is not set at all


@pytest.fixture
def env(monkeypatch):
    def put(raw):
        if raw is UNSET:
            monkeypatch.delenv(VAR, raising=False)
        else:
            monkeypatch.setenv(VAR, raw)

    return put


DEFAULT = object()  # the fallback handed to a reader: results must be this very object


FLOAT_CASES = [
    (UNSET, DEFAULT),
    (" 3.5 ", 3.5),
    ("1e3", 1000.0),
    ("1_000", 1000.0),
    ("-0.25", -0.25),
    ("", DEFAULT),
    ("   ", DEFAULT),
    ("fast", DEFAULT),
    ("12abc", DEFAULT),
    ("0x10", DEFAULT),
    ("nan", DEFAULT),
    ("inf", DEFAULT),
    ("-Infinity", DEFAULT),
    ("1e400", DEFAULT),  # overflows to infinity
]
INT_CASES = [
    (UNSET, DEFAULT),
    ("4.7", 4),
    ("-4.7", -4),
    ("1e3", 1000),
    (" 12 ", 12),
    ("1e300", int(1e300)),  # exact, no C integer overflow
    ("0x10", DEFAULT),
    ("", DEFAULT),
    ("nan", DEFAULT),
    ("-inf", DEFAULT),
]


@pytest.mark.parametrize(("reader", "kind", "raw", "expected"),
                         [("_env_float", float, *case) for case in FLOAT_CASES]
                         + [("_env_int", int, *case) for case in INT_CASES])
def test_numeric_readers(env, reader, kind, raw, expected):
    env(raw)
    value = getattr(redadara, reader)(VAR, DEFAULT)
    if expected is DEFAULT:
        assert value is DEFAULT
    else:
        assert type(value) is kind and value == expected


@pytest.mark.parametrize(("raw", "expected"), [
    (UNSET, DEFAULT),
    (" Yes ", True),
    ("ON", True),
    ("1", True),
    ("TRUE\n", True),
    ("2", False),
    ("y", False),
    ("false", False),
    ("", False),
])
def test_env_bool(env, raw, expected):
    env(raw)
    assert redadara._env_bool(VAR, DEFAULT) is expected


BASE = ("torch", "numpy")


# `same`: the base object itself comes back, as nothing was added.
@pytest.mark.parametrize(("raw", "expected", "same"), [
    (UNSET, BASE, True),
    ("", BASE, True),
    (" ,\n , ,\n", BASE, True),
    ("a, b\nc", BASE + ("a", "b", "c"), False),
    ("b,a,b", BASE + ("b", "a"), False),
    ("numpy,torch", BASE, False),
    ("Torch", BASE + ("Torch",), False),
    ("foo bar", BASE + ("foo bar",), False),
    ("x;y\tz", BASE + ("x;y\tz",), False),
])
def test_env_tokens(env, raw, expected, same):
    env(raw)
    tokens = redadara._env_tokens(VAR, BASE)
    assert tokens == expected and type(tokens) is tuple
    assert (tokens is BASE) is same


@pytest.mark.parametrize(("value", "expected"), [
    (float("nan"), False),
    (1e308, True),
    (float("inf"), False),
    (float("-inf"), False),
    (0.0, True),
    (10**400, True),  # an int too large for a float is still finite
])
def test_is_finite(value, expected):
    assert redadara._is_finite(value) is expected


def test_readers_take_keywords_and_read_the_environment_afresh(env):
    env("2.5")
    assert redadara._env_float(name=VAR, default=0.0) == 2.5
    env("7")
    assert redadara._env_int(name=VAR, default=0) == 7
    assert redadara._env_tokens(name=VAR, base=()) == ("7",)
    assert redadara._is_finite(val=1.0) is True
    for reader in (redadara._env_float, redadara._env_int, redadara._env_bool):
        assert list(inspect.signature(reader).parameters) == ["name", "default"]
    assert list(inspect.signature(redadara._env_tokens).parameters) == ["name", "base"]


def test_readers_raise_only_for_wrong_argument_types(env):
    env("a")
    with pytest.raises(TypeError):
        redadara._env_float(5, 1.0)
    with pytest.raises(TypeError):
        redadara._env_tokens(VAR, ["list", "base"])


def test_env_float_judges_with_the_module_is_finite(env, monkeypatch):
    env("3.0")
    monkeypatch.setattr(redadara, "_is_finite", lambda val: False)
    assert redadara._env_float(VAR, DEFAULT) is DEFAULT
    assert redadara._env_int(VAR, DEFAULT) is DEFAULT


HEAVY_LIBS = (
    "torch", "tensorflow", "jax", "numpy", "pandas", "sklearn", "scipy", "transformers", "cv2",
    "xgboost", "lightgbm", "PIL", "diffusers", "keras", "cupy", "numba", "polars", "onnxruntime",
    "vllm", "accelerate", "sentence_transformers", "timm", "catboost", "statsmodels", "librosa",
    "faiss", "lightning", "pytorch_lightning", "torchvision", "torchaudio", "ultralytics",
    "kornia", "skimage", "spacy", "gensim", "open3d", "trimesh")
COMPUTE_TOKENS = (
    "@", ".dot(", ".matmul(", ".einsum(", ".solve(", ".svd(", ".inv(", ".cuda(", ".to(",
    "device=", ".fit(", ".train(", ".backward(", ".forward(", ".predict(", ".transform(",
    ".generate(", ".encode(", ".lstsq(", ".eig(", ".eigh(", ".qr(", ".cholesky(", ".fft(",
    ".ifft(", ".conv(", ".conv2d(", ".fit_transform(", ".partial_fit(", ".cluster(",
    ".simulate(", ".minimize(")
NAME_TOKENS = (
    "train", "fit", "embed", "inference", "forward", "encode", "generate", "simulate", "render",
    "compute", "optimize", "backprop", "matmul", "solve", "predict", "evaluate", "transform",
    "cluster", "detect", "segment", "classify", "reconstruct", "denoise", "convolve",
    "featurize", "tokenize", "finetune", "pretrain", "distill", "benchmark")
LOCAL_READ_TOKENS = (
    "open(", ".read_csv(", ".read_parquet(", "np.load(", ".read_text(", ".read_bytes(",
    "glob.glob(", "os.listdir(", ".imread(", "loadtxt(", ".read_json(", ".read_excel(",
    ".read_feather(", ".read_hdf(", ".read_pickle(", "Image.open(", "torchaudio.load(",
    "librosa.load(", "sf.read(", ".from_file(", "read_image(", ".scandir(",
    # the program's stack frames
    "_getframe", "currentframe(", "inspect.stack(", "getouterframes(", ".f_back",
    "_current_frames(", "extract_stack(", "format_stack(", "print_stack(", "walk_stack(")
SIDE_EFFECT_TOKENS = (
    "torch.save(", "np.save(", "np.savez(", "np.savetxt(", ".savetxt(", ".to_csv(",
    ".to_parquet(", ".to_pickle(", ".to_feather(", ".to_hdf(", ".to_sql(", ".to_json(",
    ".to_excel(", ".write_text(", ".write_bytes(", ".tofile(", ".dump(", "pickle.dump(",
    "json.dump(", "yaml.dump(", ".imwrite(", ".savefig(", ".save(", "os.makedirs(", "os.mkdir(",
    "os.remove(", "os.rmdir(", "os.unlink(", "os.rename(", "os.replace(", "shutil.",
    "requests.", "httpx.", "urllib.request", "subprocess.", ".execute(", ".executemany(",
    ".commit(", "global ", "nonlocal ", "wandb.log", "mlflow.log", ".add_scalar(",
    ".add_image(", "SummaryWriter", ".put_object(", ".upload_file(", ".download_file(",
    ".log_metric(", ".log_artifact(", "boto3.", ".sendall(", ".publish(") + (
    # draws from, or seeds, the random generators the whole process shares
    "random.betavariate(", "random.beta(", "random.binomial(", "random.binomialvariate(",
    "random.bytes(", "random.chisquare(", "random.choice(", "random.choices(",
    "random.dirichlet(", "random.expovariate(", "random.exponential(", "random.f(",
    "random.gamma(", "random.gammavariate(", "random.gauss(", "random.geometric(",
    "random.get_state(", "random.getrandbits(", "random.getstate(", "random.gumbel(",
    "random.hypergeometric(", "random.laplace(", "random.logistic(", "random.lognormal(",
    "random.lognormvariate(", "random.logseries(", "random.multinomial(",
    "random.multivariate_normal(", "random.negative_binomial(", "random.noncentral_chisquare(",
    "random.noncentral_f(", "random.normal(", "random.normalvariate(", "random.pareto(",
    "random.paretovariate(", "random.permutation(", "random.poisson(", "random.power(",
    "random.rand(", "random.randbytes(", "random.randint(", "random.randn(", "random.random(",
    "random.random_integers(", "random.random_sample(", "random.randrange(", "random.ranf(",
    "random.rayleigh(", "random.sample(", "random.seed(", "random.set_state(",
    "random.setstate(", "random.shuffle(", "random.standard_cauchy(",
    "random.standard_exponential(", "random.standard_gamma(", "random.standard_normal(",
    "random.standard_t(", "random.triangular(", "random.uniform(", "random.vonmises(",
    "random.vonmisesvariate(", "random.wald(", "random.weibull(", "random.weibullvariate(",
    "random.zipf(", "torch.manual_seed(", "torch.seed(", "torch.random.", "torch.rand(",
    "torch.rand_like(", "torch.randn(", "torch.randn_like(", "torch.randint(",
    "torch.randint_like(", "torch.randperm(", "torch.normal(", "torch.bernoulli(",
    "torch.multinomial(", "torch.poisson(", ".uniform_(", ".normal_(", ".random_(",
    ".bernoulli_(", ".exponential_(", ".geometric_(", ".cauchy_(", ".log_normal_(", "nn.init.") + (
    # files written, moved or removed; figures drawn on pyplot's current figure
    ".savez(", ".savez_compressed(", "memmap(", ".to_stata(", ".to_orc(", ".to_xml(",
    ".to_html(", ".to_latex(", ".to_markdown(", ".to_clipboard(", ".to_netcdf(", ".to_zarr(",
    "HDFStore(", "ExcelWriter(", ".write_csv(", ".write_parquet(", ".write_ipc(",
    ".write_ipc_stream(", ".write_ndjson(", ".write_json(", ".write_avro(", ".write_excel(",
    ".write_database(", ".write_delta(", ".sink_parquet(", ".sink_csv(", ".sink_ipc(",
    ".sink_ndjson(", ".write_table(", ".write_to_dataset(", ".write_dataset(", "write_feather(",
    "ParquetWriter(", ".touch(", ".mkdir(", ".rmdir(", ".unlink(", ".symlink_to(",
    ".hardlink_to(", ".chmod(", ".chown(", "os.symlink(", "os.link(", "os.truncate(",
    "os.removedirs(", "os.renames(", "os.utime(", "os.system(", "copyfile(", "copytree(",
    "copy2(", "rmtree(", "make_archive(", "unpack_archive(", "ZipFile(", "TarFile(",
    "GzipFile(", "BZ2File(", "LZMAFile(", "sqlite3.connect(", "FileHandler(", "basicConfig(",
    ".safe_dump(", ".dump_all(", ".imsave(", ".mimsave(", ".mimwrite(", "VideoWriter(",
    "savemat(", "wavfile.write(", "sf.write(", ".io.write_", ".save_pretrained(",
    ".save_model(", ".save_weights(", ".save_checkpoint(", "save_file(", ".to_disk(",
    "write_index(", "onnx.export(", "h5py.File(", "netCDF4.Dataset(", "open_file(", "plt.",
    "pyplot.", "sns.", ".plot(", ".plot.") + tuple(
    # write modes: keywords always, positional only when longer than one letter
    spelling
    for mode in ("w", "wb", "wt", "w+", "wb+", "w+b", "a", "ab", "at", "a+", "ab+", "x", "xb",
                 "r+", "rb+", "r+b")
    for q in '"\''
    for spelling in (f"mode={q}{mode}{q}",) + ((f", {q}{mode}{q})", f", {q}{mode}{q},")
                                               if len(mode) > 1 else ()))
GPU_SRC_TOKENS = (
    ".cuda(", ".to('cuda", '.to("cuda', 'device="cuda', "device='cuda", "torch.cuda",
    "DataParallel", "DistributedDataParallel", "load_in_8bit", "load_in_4bit", "bitsandbytes",
    "flash_attn", "xformers", "cupy.", "jax.device")
TOKEN_LISTS = {
    "_HEAVY_LIBS": ("OSTREL_REDADARA_HEAVY_LIBS", HEAVY_LIBS, 37),
    "_COMPUTE_TOKENS": ("OSTREL_REDADARA_COMPUTE_TOKENS", COMPUTE_TOKENS, 32),
    "_NAME_TOKENS": ("OSTREL_REDADARA_NAME_TOKENS", NAME_TOKENS, 30),
    "_LOCAL_READ_TOKENS": ("OSTREL_REDADARA_LOCAL_READ_TOKENS", LOCAL_READ_TOKENS, 32),
    "_SIDE_EFFECT_TOKENS": ("OSTREL_REDADARA_SIDE_EFFECT_TOKENS", SIDE_EFFECT_TOKENS, 314),
    "_GPU_SRC_TOKENS": ("OSTREL_REDADARA_GPU_TOKENS", GPU_SRC_TOKENS, 15),
}

# constant: (variable, built-in default, type of the default)
NUMERIC = {
    "_CONTAINER_SCAN_CAP": ("OSTREL_REDADARA_SCAN_CAP", 4096),
    "_GLOBAL_SCAN_CAP": ("OSTREL_REDADARA_GLOBAL_SCAN_CAP", 512),
    "_SIZE_DEPTH": ("OSTREL_REDADARA_SIZE_DEPTH", 4),
    "_MAX_PAYLOAD_BYTES_DEFAULT": ("OSTREL_REDADARA_MAX_PAYLOAD_MB", 268435456),
    "_MIN_SECONDS_DEFAULT": ("OSTREL_REDADARA_MIN_SECONDS", 2.0),
    "_COOLDOWN_BASE_DEFAULT": ("OSTREL_REDADARA_COOLDOWN", 30.0),
    "_COOLDOWN_CAP_DEFAULT": ("OSTREL_REDADARA_COOLDOWN_CAP", 600.0),
    "_LOOP_HOT_WINDOW": ("OSTREL_REDADARA_LOOP_WINDOW", 20.0),
    "_LOOP_HOT_MAX": ("OSTREL_REDADARA_LOOP_MAX", 3),
    "_HOOK_DEADLINE": ("OSTREL_REDADARA_HOOK_DEADLINE", 8.0),
    "_HOOK_CALL_CAP": ("OSTREL_REDADARA_HOOK_CALL_CAP", 20000),
    "_OFFLOAD_FAIL_MAX": ("OSTREL_REDADARA_OFFLOAD_FAIL_MAX", 3),
    "_GPU_FREE_MIN": ("OSTREL_REDADARA_GPU_FREE_MIN", 8.0),
    "_GPU_OTHERS_MIN": ("OSTREL_REDADARA_GPU_OTHERS_MIN", 60.0),
    "_PROC_RSS_MIN": ("OSTREL_REDADARA_PROC_RSS_MIN", 25.0),
    "_MEM_ON": ("OSTREL_REDADARA_MEM_ON", 90.0),
    "_MEM_OFF": ("OSTREL_REDADARA_MEM_OFF", 80.0),
    "_EFFECT_VISIT_CAP": ("OSTREL_REDADARA_EFFECT_CAP", 500),
    "_SAMPLE_INTERVAL": ("OSTREL_REDADARA_SAMPLE_INTERVAL", 0.25),
    "_HYST_ON": ("OSTREL_REDADARA_HYSTERESIS_ON", 4),
    "_HYST_OFF": ("OSTREL_REDADARA_HYSTERESIS_OFF", 4),
    "_CPU_ON_MARGIN": ("OSTREL_REDADARA_CPU_ON_MARGIN", 5.0),
    "_CPU_OFF_MARGIN": ("OSTREL_REDADARA_CPU_OFF_MARGIN", 15.0),
}

# Prints the import-time settings (and a monitor's default payload limit,
# fixed when the class was made) as JSON.
SETTINGS_SCRIPT = f"""
    import json, os
    import ostrel.redadara as r
    names = {sorted(NUMERIC) + sorted(TOKEN_LISTS)!r}
    out = {{n: [getattr(r, n), type(getattr(r, n)).__name__] for n in names}}
    out["_HEAVY_ROOTS"] = sorted(r._HEAVY_ROOTS)
    out["_RESERVED"] = sorted(r._RESERVED)
    out["_IMMUTABLE_ATOMS"] = [t.__name__ for t in r._IMMUTABLE_ATOMS]
    out["_DEFAULT_API_URL"] = r._DEFAULT_API_URL
    r._MAX_PAYLOAD_BYTES_DEFAULT = 1
    os.environ["OSTREL_REDADARA_MAX_PAYLOAD_MB"] = "3"
    out["monitor_max_payload"] = r._RedadaraMonitor(policy="off").max_payload_bytes
    print(json.dumps(out))
"""


def test_defaults_with_no_variable_set():
    got = run_python(SETTINGS_SCRIPT)
    for constant, (_, default) in NUMERIC.items():
        assert got[constant] == [default, type(default).__name__], constant
    for constant, (_, builtin, count) in TOKEN_LISTS.items():
        assert tuple(got[constant][0]) == builtin and len(builtin) == count, constant
    assert got["_HEAVY_ROOTS"] == sorted(HEAVY_LIBS)
    assert got["_RESERVED"] == sorted(["gpu", "gpu_count", "cpu", "memory", "provider",
                                       "timeout", "python_version", "workspace", "spot",
                                       "pip_packages"])
    assert got["_IMMUTABLE_ATOMS"] == ["int", "float", "complex", "bool", "str", "bytes",
                                       "NoneType"]
    assert got["_DEFAULT_API_URL"] == "https://api.ostrel.example"
    # The constructor default was fixed at import: neither the later
    # reassignment nor the environment changes it.
    assert got["monitor_max_payload"] == 268435456


# variable: (value, constant, expected value, expected type)
PREPARED = {
    "OSTREL_REDADARA_SCAN_CAP": ("4.7", "_CONTAINER_SCAN_CAP", 4, "int"),
    "OSTREL_REDADARA_GLOBAL_SCAN_CAP": ("-4.7", "_GLOBAL_SCAN_CAP", -4, "int"),
    "OSTREL_REDADARA_SIZE_DEPTH": ("1e3", "_SIZE_DEPTH", 1000, "int"),
    "OSTREL_REDADARA_MAX_PAYLOAD_MB": ("0.5", "_MAX_PAYLOAD_BYTES_DEFAULT", 524288, "int"),
    "OSTREL_REDADARA_MIN_SECONDS": (" 3.5 ", "_MIN_SECONDS_DEFAULT", 3.5, "float"),
    "OSTREL_REDADARA_COOLDOWN": ("nan", "_COOLDOWN_BASE_DEFAULT", 30.0, "float"),
    "OSTREL_REDADARA_COOLDOWN_CAP": ("1e400", "_COOLDOWN_CAP_DEFAULT", 600.0, "float"),
    "OSTREL_REDADARA_LOOP_WINDOW": ("1_000", "_LOOP_HOT_WINDOW", 1000.0, "float"),
    "OSTREL_REDADARA_LOOP_MAX": ("0x10", "_LOOP_HOT_MAX", 3, "int"),
    "OSTREL_REDADARA_HOOK_DEADLINE": ("", "_HOOK_DEADLINE", 8.0, "float"),
    "OSTREL_REDADARA_HOOK_CALL_CAP": ("many", "_HOOK_CALL_CAP", 20000, "int"),
    "OSTREL_REDADARA_OFFLOAD_FAIL_MAX": ("0", "_OFFLOAD_FAIL_MAX", 0, "int"),
    # No variable feeds these two at import.
    "OSTREL_REDADARA_GPU_FREE_MIN": ("1", "_GPU_FREE_MIN", 8.0, "float"),
    "OSTREL_REDADARA_GPU_OTHERS_MIN": ("1", "_GPU_OTHERS_MIN", 60.0, "float"),
    "OSTREL_REDADARA_PROC_RSS_MIN": ("-Infinity", "_PROC_RSS_MIN", 25.0, "float"),
    "OSTREL_REDADARA_MEM_ON": ("inf", "_MEM_ON", 90.0, "float"),
    "OSTREL_REDADARA_MEM_OFF": ("-5", "_MEM_OFF", -5.0, "float"),  # no clamp
    "OSTREL_REDADARA_EFFECT_CAP": ("7", "_EFFECT_VISIT_CAP", 7, "int"),
    "OSTREL_REDADARA_SAMPLE_INTERVAL": ("0.5", "_SAMPLE_INTERVAL", 0.5, "float"),
    "OSTREL_REDADARA_HYSTERESIS_ON": ("2", "_HYST_ON", 2, "int"),
    "OSTREL_REDADARA_HYSTERESIS_OFF": ("9.9", "_HYST_OFF", 9, "int"),
    "OSTREL_REDADARA_CPU_ON_MARGIN": ("1", "_CPU_ON_MARGIN", 1.0, "float"),
    "OSTREL_REDADARA_CPU_OFF_MARGIN": ("2.5", "_CPU_OFF_MARGIN", 2.5, "float"),
}
EXTRA_TOKENS = {
    "OSTREL_REDADARA_HEAVY_LIBS": ("foo.bar, torch\nmylib,foo.bar", ("foo.bar", "mylib")),
    "OSTREL_REDADARA_COMPUTE_TOKENS": (".zap(", (".zap(",)),
    "OSTREL_REDADARA_NAME_TOKENS": ("Crunch,train", ("Crunch",)),
    "OSTREL_REDADARA_LOCAL_READ_TOKENS": ("slurp(", ("slurp(",)),
    "OSTREL_REDADARA_SIDE_EFFECT_TOKENS": ("beam(, launch(", ("beam(", "launch(")),
    "OSTREL_REDADARA_GPU_TOKENS": ("my_gpu", ("my_gpu",)),
}


def test_import_reads_prepared_environment():
    env = {var: value for var, (value, *_) in PREPARED.items()}
    env.update({var: value for var, (value, _) in EXTRA_TOKENS.items()})
    env["OSTREL_REDADARA_GPU_SRC_TOKENS"] = "not_read"  # the variable has no "SRC"
    got = run_python(SETTINGS_SCRIPT, env=env)
    for var, (_, constant, expected, kind) in PREPARED.items():
        assert got[constant] == [expected, kind], var
    for constant, (var, builtin, _) in TOKEN_LISTS.items():
        assert tuple(got[constant][0]) == builtin + EXTRA_TOKENS[var][1], constant
    # A library added through the environment adds its root.
    assert got["_HEAVY_ROOTS"] == sorted(set(HEAVY_LIBS) | {"foo", "mylib"})
    assert got["monitor_max_payload"] == 524288


@pytest.mark.parametrize(("raw", "expected"), [
    ("0", 0.01), ("-1", 0.01), ("0.005", 0.01), ("0.02", 0.02), ("0.01", 0.01),
])
def test_sample_interval_floor(raw, expected):
    got = run_python("import json, ostrel.redadara as r; print(json.dumps(r._SAMPLE_INTERVAL))",
                     env={"OSTREL_REDADARA_SAMPLE_INTERVAL": raw})
    assert got == expected


@pytest.mark.parametrize(("raw", "expected"), [
    ("0.5", 524288), ("0", 0), ("-1", -1048576), ("1e-7", 0), ("-0.0000009", 0),
    ("1e9", 1_000_000_000 * 1024 * 1024),
    ("1e308", 268435456),  # too large in bytes for a float: the default
])
def test_max_payload_bytes_default(raw, expected):
    got = run_python(
        "import json, ostrel.redadara as r; print(json.dumps(r._MAX_PAYLOAD_BYTES_DEFAULT))",
        env={"OSTREL_REDADARA_MAX_PAYLOAD_MB": raw})
    assert got == expected

