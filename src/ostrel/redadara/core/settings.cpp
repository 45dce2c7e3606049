// The environment readers (`_env_float` and its kin) and the settings the
// module reads from the environment once, when it is imported.

#include "prelude.hpp"
#include "core/settings.hpp"

#include <cmath>
#include <initializer_list>
#include <string>

namespace ostrel::redadara {

namespace {

// float(raw), or null when float() rejects the text with TypeError or ValueError.
nb::object parse_float(nb::handle raw) {
    // PyNumber_Float returns a new reference, which steal() takes over. Text that overflows a
    // double is no error here: "1e999" parses to infinity, and finite_float() turns it down
    // afterwards.
    PyObject* value = PyNumber_Float(raw.ptr());
    if (value) return nb::steal(value);
    // Only the two errors that mean "this is not a number" are swallowed. Another one, such as a
    // MemoryError, goes on to the caller instead of passing for a malformed setting.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw nb::python_error();
    // The error indicator has to be cleared before a normal return. Left set, it would surface in
    // some later, unrelated Python C API call.
    PyErr_Clear();
    return nb::object();
}

// The finite float of a variable, or null for unset, malformed or not finite.
nb::object finite_float(nb::handle module, nb::handle var) {
    nb::object raw = environ_get(module, var);
    if (raw.is_none()) return nb::object();
    nb::object value = parse_float(raw);
    if (!value.is_valid()) return nb::object();
    // The test goes through the module's `_is_finite`, not straight to the C++ is_finite(), so the
    // name must already be bound in the module when a variable that parses is read.
    if (!truthy(global(module, name<"_is_finite">())(value))) return nb::object();
    return value;
}

// `val == val and val != inf and val != -inf`, keeping the deciding operand.
nb::object is_finite(nb::handle, nb::handle val) {
    // NaN is the one float unequal to itself, so this comparison rules it out.
    // PyObject_RichCompareBool would not do: it takes an object as equal to itself by identity,
    // without asking the type, and NaN would pass.
    nb::object same = check(PyObject_RichCompare(val.ptr(), val.ptr(), Py_EQ));
    if (!truthy(same)) return same;
    nb::object inf = nb::float_(Py_HUGE_VAL);
    nb::object below = check(PyObject_RichCompare(val.ptr(), inf.ptr(), Py_NE));
    if (!truthy(below)) return below;
    nb::object minus_inf = nb::float_(-Py_HUGE_VAL);
    return check(PyObject_RichCompare(val.ptr(), minus_inf.ptr(), Py_NE));
}

// Unset, "abc", "nan" and "inf" all end in the same place: the caller gets `fallback` itself,
// neither converted nor checked for being finite.
nb::object env_float(nb::handle module, nb::handle var, nb::handle fallback) {
    nb::object value = finite_float(module, var);
    return value.is_valid() ? value : nb::borrow(fallback);
}

// The text is read as a float first and made an int afterwards, so "1e3" gives 1000 and "4096.0"
// gives 4096, where int() on the text would refuse both. The price is a double's precision: above
// 2**53 neighbouring integers can merge. The fallback skips the conversion, so it should be an int
// already.
nb::object env_int(nb::handle module, nb::handle var, nb::handle fallback) {
    nb::object value = finite_float(module, var);
    return value.is_valid() ? support::to_int(value) : nb::borrow(fallback);
}

// The fallback serves an unset variable only. Once the variable is set, text that is not one of
// the four accepted words means False, even when the fallback is True. Case and surrounding blanks
// do not matter: " Yes " becomes "yes" and gives True.
nb::object env_bool(nb::handle module, nb::handle var, nb::handle fallback) {
    nb::object raw = environ_get(module, var);
    if (raw.is_none()) return nb::borrow(fallback);
    nb::object word = call_method(call_method(raw, name<"strip">()), name<"lower">());
    for (const char* yes : {"1", "true", "yes", "on"})
        if (word.equal(nb::str(yes))) return nb::borrow(Py_True);
    return nb::borrow(Py_False);
}

// Extends `base` with the variable's tokens and never removes one. With base ("a", "b") and the
// text "b, c", the pieces are "b" and "c", the sum is ("a", "b", "b", "c") and the result is ("a",
// "b", "c").
nb::object env_tokens(nb::handle module, nb::handle var, nb::handle base) {
    nb::object raw = environ_get(module, var);
    // An unset variable and an empty one are both falsy, so one test covers the two.
    if (!truthy(raw)) return nb::borrow(base);
    // Only commas and line breaks separate tokens; each keeps its case.
    nb::object text = nb::getattr(raw, name<"replace">())("\n", ",");
    nb::list extra;
    for (nb::handle part : nb::getattr(text, name<"split">())(",")) {
        nb::object token = call_method(part, name<"strip">());
        // Blank pieces are dropped, so doubled or trailing separators and empty lines do no harm:
        // "x,,y," gives just "x" and "y".
        if (truthy(token)) extra.append(token);
    }
    // Text made of separators alone adds nothing, and `base` comes back as the same object.
    if (!extra.size()) return nb::borrow(base);
    // This is Python's tuple concatenation, so `base` has to be a tuple as soon as there is a
    // token to add; a list would raise TypeError.
    nb::object combined = nb::borrow(base) + nb::tuple(extra);
    // dict.fromkeys removes duplicates and keeps the order of first appearance, which a set would
    // not. The built-in tokens therefore stay in front, in their own order, with the added ones
    // behind them.
    nb::object unique = nb::getattr(nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)),
                                    "fromkeys")(combined);
    return nb::object(nb::tuple(unique));
}

// Python function objects keep a pointer to their PyMethodDef, so this table must live as long as
// they do, hence its static storage. The null entry marks its end.
PyMethodDef env_readers[] = {
    OSTREL_DEF(is_finite, "_is_finite", "val"),
    OSTREL_DEF(env_float, "_env_float", "name, default"),
    OSTREL_DEF(env_int, "_env_int", "name, default"),
    OSTREL_DEF(env_bool, "_env_bool", "name, default"),
    OSTREL_DEF(env_tokens, "_env_tokens", "name, base"),
    {nullptr, nullptr, 0, nullptr},
};

// Works on a list already begun, so that one token list can be put together from several groups,
// as side_effect_tokens() does with append_file_writers().
void append(nb::list& out, std::initializer_list<const char*> items) {
    for (const char* item : items) out.append(nb::str(item));
}

nb::tuple strings(std::initializer_list<const char*> items) {
    nb::list out;
    append(out, items);
    return nb::tuple(out);
}

// Built-in members of the token lists; the environment can only add to them.
nb::tuple heavy_libs() {
    // These are names as an import statement spells them, which can differ from the name a package
    // is installed under: sklearn, cv2 and PIL, for example.
    return strings({"torch", "tensorflow", "jax", "numpy", "pandas", "sklearn", "scipy",
                    "transformers", "cv2", "xgboost", "lightgbm", "PIL", "diffusers", "keras",
                    "cupy", "numba", "polars", "onnxruntime", "vllm", "accelerate",
                    "sentence_transformers", "timm", "catboost", "statsmodels", "librosa",
                    "faiss", "lightning", "pytorch_lightning", "torchvision", "torchaudio",
                    "ultralytics", "kornia", "skimage", "spacy", "gensim", "open3d", "trimesh"});
}

nb::tuple compute_tokens() {
    // An entry such as ".fit(" carries the dot and the opening parenthesis: as a substring it
    // occurs in `model.fit(x)`, but not in `fit(x)` or `model.fitted`.
    return strings({"@", ".dot(", ".matmul(", ".einsum(", ".solve(", ".svd(", ".inv(", ".cuda(",
                    ".to(", "device=", ".fit(", ".train(", ".backward(", ".forward(", ".predict(",
                    ".transform(", ".generate(", ".encode(", ".lstsq(", ".eig(", ".eigh(", ".qr(",
                    ".cholesky(", ".fft(", ".ifft(", ".conv(", ".conv2d(", ".fit_transform(",
                    ".partial_fit(", ".cluster(", ".simulate(", ".minimize("});
}

nb::tuple name_tokens() {
    // Bare words, without the dots and parentheses of compute_tokens(): as a substring "train"
    // also occurs in "training", and "embed" in "embedding".
    return strings({"train", "fit", "embed", "inference", "forward", "encode", "generate",
                    "simulate", "render", "compute", "optimize", "backprop", "matmul", "solve",
                    "predict", "evaluate", "transform", "cluster", "detect", "segment",
                    "classify", "reconstruct", "denoise", "convolve", "featurize", "tokenize",
                    "finetune", "pretrain", "distill", "benchmark"});
}

nb::tuple local_read_tokens() {
    nb::list out;
    // "open(" has no leading dot, so the built-in call contains it and so does `gzip.open(`.
    append(out, {"open(", ".read_csv(", ".read_parquet(", "np.load(", ".read_text(",
                 ".read_bytes(", "glob.glob(", "os.listdir(", ".imread(", "loadtxt(",
                 ".read_json(", ".read_excel(", ".read_feather(", ".read_hdf(",
                 ".read_pickle(", "Image.open(", "torchaudio.load(", "librosa.load(",
                 "sf.read(", ".from_file(", "read_image(", ".scandir(",
                 // The program's stack: the frames above a call are this
                 // process's live ones (their code, locals and callers), which
                 // a remote run cannot see; it would find the worker's there.
                 "_getframe", "currentframe(", "inspect.stack(", "getouterframes(", ".f_back",
                 "_current_frames(", "extract_stack(", "format_stack(", "print_stack(",
                 "walk_stack("});
    return nb::tuple(out);
}

// Files written, moved or removed (a shell command among them), and figures
// drawn on pyplot's current figure: a remote run would leave them in the
// worker's folder and process, not the caller's. A reader among them (a
// memmap, h5py.File, a ZIP archive) touches a local file too.
void append_file_writers(nb::list& out) {
    append(out, {".savez(", ".savez_compressed(", "memmap(", ".to_stata(", ".to_orc(", ".to_xml(",
                 ".to_html(", ".to_latex(", ".to_markdown(", ".to_clipboard(", ".to_netcdf(",
                 ".to_zarr(", "HDFStore(", "ExcelWriter(", ".write_csv(", ".write_parquet(",
                 ".write_ipc(", ".write_ipc_stream(", ".write_ndjson(", ".write_json(",
                 ".write_avro(", ".write_excel(", ".write_database(", ".write_delta(",
                 ".sink_parquet(", ".sink_csv(", ".sink_ipc(", ".sink_ndjson(", ".write_table(",
                 ".write_to_dataset(", ".write_dataset(", "write_feather(", "ParquetWriter(",
                 ".touch(", ".mkdir(", ".rmdir(", ".unlink(", ".symlink_to(", ".hardlink_to(",
                 ".chmod(", ".chown(", "os.symlink(", "os.link(", "os.truncate(",
                 "os.removedirs(", "os.renames(", "os.utime(", "os.system(", "copyfile(",
                 "copytree(", "copy2(", "rmtree(", "make_archive(", "unpack_archive(",
                 "ZipFile(", "TarFile(", "GzipFile(", "BZ2File(", "LZMAFile(",
                 "sqlite3.connect(", "FileHandler(", "basicConfig(", ".safe_dump(", ".dump_all(",
                 ".imsave(", ".mimsave(", ".mimwrite(", "VideoWriter(", "savemat(",
                 "wavfile.write(", "sf.write(", ".io.write_", ".save_pretrained(", ".save_model(",
                 ".save_weights(", ".save_checkpoint(", "save_file(", ".to_disk(",
                 "write_index(", "onnx.export(", "h5py.File(", "netCDF4.Dataset(", "open_file(",
                 "plt.", "pyplot.", "sns.", ".plot(", ".plot."});
    // A file opened for writing, as calls spell the mode: `f(p, "wb")`,
    // `f(p, "r+", encoding=e)`, `mode="w"`. One-letter modes count only as
    // keywords: `getattr(p, "x")` and `dims=("h", "w")` write nothing.
    for (std::string mode : {"w", "wb", "wt", "w+", "wb+", "w+b", "a", "ab", "at", "a+", "ab+",
                              "x", "xb", "r+", "rb+", "r+b"}) {
        // Python source may use either quote, so each mode is spelled with both. A longer mode
        // gives three tokens per quote: for wb with double quotes, `mode="wb"`, `, "wb")` and `,
        // "wb",`. A one-letter mode gives only the first. The 13 longer modes and 3 short ones
        // make 13 * 6 + 3 * 2 = 84 tokens.
        for (char quote : {'"', '\''}) {
            std::string quoted = quote + mode + quote;
            out.append(nb::str(("mode=" + quoted).c_str()));
            if (mode.size() == 1) continue;
            // The leading comma requires an argument before the mode, as in a call that names the
            // file first. The two endings cover a mode that closes the call and one that further
            // arguments follow.
            out.append(nb::str((", " + quoted + ")").c_str()));
            out.append(nb::str((", " + quoted + ",").c_str()));
        }
    }
}

nb::tuple side_effect_tokens() {
    nb::list out;
    // Details of the spelling matter here. "global " ends in a space, so `globals()` does not
    // contain it. The "random." entries leave out what stands before them, so "random.normal("
    // occurs in `np.random.normal(` too, while a call on a separate generator, `rng.normal(`, does
    // not contain it.
    append(out, {"torch.save(", "np.save(", "np.savez(", "np.savetxt(", ".savetxt(",
                 ".to_csv(", ".to_parquet(", ".to_pickle(", ".to_feather(", ".to_hdf(",
                 ".to_sql(", ".to_json(", ".to_excel(", ".write_text(", ".write_bytes(",
                 ".tofile(", ".dump(", "pickle.dump(", "json.dump(", "yaml.dump(", ".imwrite(",
                 ".savefig(", ".save(", "os.makedirs(", "os.mkdir(", "os.remove(", "os.rmdir(",
                 "os.unlink(", "os.rename(", "os.replace(", "shutil.", "requests.", "httpx.",
                 "urllib.request", "subprocess.", ".execute(", ".executemany(", ".commit(",
                 "global ", "nonlocal ", "wandb.log", "mlflow.log", ".add_scalar(",
                 ".add_image(", "SummaryWriter", ".put_object(", ".upload_file(",
                 ".download_file(", ".log_metric(", ".log_artifact(", "boto3.", ".sendall(",
                 ".publish(",
                 // Draws from, or seeds, a random generator the whole process shares
                 // (random's, numpy's legacy one, torch's): a remote run draws other
                 // numbers and leaves the caller's generator where it was.
                 "random.betavariate(", "random.beta(", "random.binomial(",
                 "random.binomialvariate(", "random.bytes(", "random.chisquare(",
                 "random.choice(", "random.choices(", "random.dirichlet(",
                 "random.expovariate(", "random.exponential(", "random.f(",
                 "random.gamma(", "random.gammavariate(", "random.gauss(",
                 "random.geometric(", "random.get_state(", "random.getrandbits(",
                 "random.getstate(", "random.gumbel(", "random.hypergeometric(",
                 "random.laplace(", "random.logistic(", "random.lognormal(",
                 "random.lognormvariate(", "random.logseries(", "random.multinomial(",
                 "random.multivariate_normal(", "random.negative_binomial(",
                 "random.noncentral_chisquare(", "random.noncentral_f(", "random.normal(",
                 "random.normalvariate(", "random.pareto(", "random.paretovariate(",
                 "random.permutation(", "random.poisson(", "random.power(", "random.rand(",
                 "random.randbytes(", "random.randint(", "random.randn(", "random.random(",
                 "random.random_integers(", "random.random_sample(", "random.randrange(",
                 "random.ranf(", "random.rayleigh(", "random.sample(", "random.seed(",
                 "random.set_state(", "random.setstate(", "random.shuffle(",
                 "random.standard_cauchy(", "random.standard_exponential(",
                 "random.standard_gamma(", "random.standard_normal(", "random.standard_t(",
                 "random.triangular(", "random.uniform(", "random.vonmises(",
                 "random.vonmisesvariate(", "random.wald(", "random.weibull(",
                 "random.weibullvariate(", "random.zipf(", "torch.manual_seed(",
                 "torch.seed(", "torch.random.", "torch.rand(", "torch.rand_like(",
                 "torch.randn(", "torch.randn_like(", "torch.randint(", "torch.randint_like(",
                 "torch.randperm(", "torch.normal(", "torch.bernoulli(", "torch.multinomial(",
                 "torch.poisson(", ".uniform_(", ".normal_(", ".random_(", ".bernoulli_(",
                 ".exponential_(", ".geometric_(", ".cauchy_(", ".log_normal_(", "nn.init."});
    append_file_writers(out);
    return nb::tuple(out);
}

nb::tuple gpu_src_tokens() {
    // The device strings are left open, without a closing quote, so that ".to('cuda" occurs in
    // `.to('cuda:0')` as well as in `.to('cuda')`. Each one needs an entry for either quote.
    return strings({".cuda(", ".to('cuda", ".to(\"cuda", "device=\"cuda", "device='cuda",
                    "torch.cuda", "DataParallel", "DistributedDataParallel", "load_in_8bit",
                    "load_in_4bit", "bitsandbytes", "flash_attn", "xformers", "cupy.",
                    "jax.device"});
}

nb::object reserved_names() {
    // Built without `_env_tokens`, so unlike the token lists this set cannot be extended from the
    // environment.
    nb::tuple names = strings({"gpu", "gpu_count", "cpu", "memory", "provider", "timeout",
                               "python_version", "workspace", "spot", "pip_packages"});
    return check(PyFrozenSet_New(names.ptr()));
}

// `frozenset(lib.partition(".")[0] for lib in libs)`
nb::object roots_of(nb::handle libs) {
    nb::list roots;
    // partition() returns the text before the first dot as its first item, or the whole name when
    // there is no dot: "a.b.c" gives "a" and "torch" gives "torch". Libraries that share a root
    // collapse into one entry of the frozenset.
    for (nb::handle lib : libs) roots.append(nb::getattr(lib, name<"partition">())(".")[0]);
    return check(PyFrozenSet_New(roots.ptr()));
}

nb::object immutable_atoms() {
    // bool is listed although it is a subclass of int, so a lookup by exact type finds it too.
    // Tuples are left out: a tuple cannot change, but what it holds may. The type of None is taken
    // from the object because the public C API exports no name for it.
    return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type)),
                          nb::handle(reinterpret_cast<PyObject*>(&PyFloat_Type)),
                          nb::handle(reinterpret_cast<PyObject*>(&PyComplex_Type)),
                          nb::handle(reinterpret_cast<PyObject*>(&PyBool_Type)),
                          nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                          nb::handle(reinterpret_cast<PyObject*>(&PyBytes_Type)),
                          nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
}

enum class Reader { float_, int_ };
// Applied to what the reader returns, so the built-in default is converted just like a value from
// the environment.
enum class Convert { none, megabytes, interval_floor };

// One row of the numeric settings table: the module attribute to set, where its value comes from,
// and what happens to the value before it is stored.
struct Numeric {
    const char* constant;
    const char* variable;  // null: a plain constant
    Reader reader;
    double fallback;       // an int reader's default is the int of it
    Convert convert;
};

// Fallbacks are in the unit of the variable, before conversion: 256.0 megabytes is stored as
// 268435456 bytes. Each row is read on its own, and a finite value is taken as it stands, negative
// or zero included, unless its Convert changes it. Pairs such as `_MEM_ON` and `_MEM_OFF` are not
// compared here.
constexpr Numeric kNumeric[] = {
    {"_CONTAINER_SCAN_CAP", "OSTREL_REDADARA_SCAN_CAP", Reader::int_, 4096, Convert::none},
    {"_GLOBAL_SCAN_CAP", "OSTREL_REDADARA_GLOBAL_SCAN_CAP", Reader::int_, 512, Convert::none},
    {"_SIZE_DEPTH", "OSTREL_REDADARA_SIZE_DEPTH", Reader::int_, 4, Convert::none},
    {"_MAX_PAYLOAD_BYTES_DEFAULT", "OSTREL_REDADARA_MAX_PAYLOAD_MB", Reader::float_, 256.0,
     Convert::megabytes},
    {"_MIN_SECONDS_DEFAULT", "OSTREL_REDADARA_MIN_SECONDS", Reader::float_, 2.0, Convert::none},
    {"_COOLDOWN_BASE_DEFAULT", "OSTREL_REDADARA_COOLDOWN", Reader::float_, 30.0, Convert::none},
    {"_COOLDOWN_CAP_DEFAULT", "OSTREL_REDADARA_COOLDOWN_CAP", Reader::float_, 600.0,
     Convert::none},
    {"_LOOP_HOT_WINDOW", "OSTREL_REDADARA_LOOP_WINDOW", Reader::float_, 20.0, Convert::none},
    {"_LOOP_HOT_MAX", "OSTREL_REDADARA_LOOP_MAX", Reader::int_, 3, Convert::none},
    {"_HOOK_DEADLINE", "OSTREL_REDADARA_HOOK_DEADLINE", Reader::float_, 8.0, Convert::none},
    {"_HOOK_CALL_CAP", "OSTREL_REDADARA_HOOK_CALL_CAP", Reader::int_, 20000, Convert::none},
    {"_OFFLOAD_FAIL_MAX", "OSTREL_REDADARA_OFFLOAD_FAIL_MAX", Reader::int_, 3, Convert::none},
    {"_GPU_FREE_MIN", nullptr, Reader::float_, 8.0, Convert::none},
    {"_GPU_OTHERS_MIN", nullptr, Reader::float_, 60.0, Convert::none},
    {"_PROC_RSS_MIN", "OSTREL_REDADARA_PROC_RSS_MIN", Reader::float_, 25.0, Convert::none},
    {"_MEM_ON", "OSTREL_REDADARA_MEM_ON", Reader::float_, 90.0, Convert::none},
    {"_MEM_OFF", "OSTREL_REDADARA_MEM_OFF", Reader::float_, 80.0, Convert::none},
    {"_EFFECT_VISIT_CAP", "OSTREL_REDADARA_EFFECT_CAP", Reader::int_, 500, Convert::none},
    {"_SAMPLE_INTERVAL", "OSTREL_REDADARA_SAMPLE_INTERVAL", Reader::float_, 0.25,
     Convert::interval_floor},
    {"_HYST_ON", "OSTREL_REDADARA_HYSTERESIS_ON", Reader::int_, 4, Convert::none},
    {"_HYST_OFF", "OSTREL_REDADARA_HYSTERESIS_OFF", Reader::int_, 4, Convert::none},
    {"_CPU_ON_MARGIN", "OSTREL_REDADARA_CPU_ON_MARGIN", Reader::float_, 5.0, Convert::none},
    {"_CPU_OFF_MARGIN", "OSTREL_REDADARA_CPU_OFF_MARGIN", Reader::float_, 15.0, Convert::none},
};

nb::object numeric_setting(nb::handle module, const Numeric& setting) {
    // The readers hand the fallback back unconverted, so its Python type is settled here: an int
    // reader's default has to be the int 4096, not the float 4096.0.
    nb::object fallback = setting.reader == Reader::int_
                              ? nb::object(nb::int_(static_cast<long>(setting.fallback)))
                              : nb::object(nb::float_(setting.fallback));
    // A plain constant leaves before the switch, so a Convert in its row would have no effect.
    if (!setting.variable) return fallback;
    const char* reader = setting.reader == Reader::int_ ? "_env_int" : "_env_float";
    // The reader is looked up in the module by its Python name, so it must have been bound before
    // the settings are read.
    nb::object value = global(module, nb::str(reader))(setting.variable, fallback);
    switch (setting.convert) {
        case Convert::megabytes:
            return payload_bytes(value);
        case Convert::interval_floor:
            // Zero and negative numbers are finite and pass the reader, so the bound of 0.01 has
            // to be applied after reading.
            return support::larger(nb::float_(0.01), value);
        case Convert::none:
            break;
    }
    return value;
}

}  // namespace

nb::object payload_bytes(nb::handle megabytes) {
    constexpr double kDefaultMegabytes = 256.0;
    // Python's own arithmetic: an int stays exact at whatever size, while a float can overflow to
    // infinity without raising. 0.5 gives 524288.0, but 1e305 * 1048576 exceeds the largest
    // double, about 1.8e308.
    nb::object bytes = nb::borrow(megabytes) * nb::int_(1024) * nb::int_(1024);
    // int() raises on infinity and NaN, so both are replaced first. The default repeats the
    // fallback of the `_MAX_PAYLOAD_BYTES_DEFAULT` row in kNumeric; change the two together.
    if (PyFloat_Check(bytes.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(bytes.ptr())))
        bytes = nb::float_(kDefaultMegabytes * 1024 * 1024);
    return support::to_int(bytes);
}

// Has to run before add_settings(), which looks these functions up in the module and calls them.
void add_env_readers(nb::handle module) { support::add_functions(module, env_readers); }

void add_settings(nb::handle module) {
    nb::object tokens = global(module, name<"_env_tokens">());
    // Each list goes through the module's `_env_tokens` with its built-in tuple as the base, so
    // the attribute holds the built-in tokens followed by those of the variable.
    auto token_list = [&](const char* constant, const char* variable, nb::tuple base) {
        nb::setattr(module, constant, tokens(variable, base));
    };
    token_list("_HEAVY_LIBS", "OSTREL_REDADARA_HEAVY_LIBS", heavy_libs());
    token_list("_COMPUTE_TOKENS", "OSTREL_REDADARA_COMPUTE_TOKENS", compute_tokens());
    token_list("_NAME_TOKENS", "OSTREL_REDADARA_NAME_TOKENS", name_tokens());
    token_list("_LOCAL_READ_TOKENS", "OSTREL_REDADARA_LOCAL_READ_TOKENS", local_read_tokens());
    token_list("_SIDE_EFFECT_TOKENS", "OSTREL_REDADARA_SIDE_EFFECT_TOKENS", side_effect_tokens());
    nb::setattr(module, name<"_RESERVED">(), reserved_names());
    token_list("_GPU_SRC_TOKENS", "OSTREL_REDADARA_GPU_TOKENS", gpu_src_tokens());
    // Must come after `_HEAVY_LIBS` is set: the list is read back from the module, not taken from
    // heavy_libs(), so that libraries added by the environment count. An added "mylib.core" puts
    // "mylib" among the roots.
    nb::setattr(module, name<"_HEAVY_ROOTS">(), roots_of(global(module, name<"_HEAVY_LIBS">())));
    nb::setattr(module, name<"_IMMUTABLE_ATOMS">(), immutable_atoms());
    for (const Numeric& setting : kNumeric)
        nb::setattr(module, setting.constant, numeric_setting(module, setting));
}

}  // namespace ostrel::redadara
