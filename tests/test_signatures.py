"""Every public or patchable callable of every module, with the signature
`inspect.signature` reports for it (None: it reports none). A change to a
parameter list shows here first; a new callable needs its line."""

import functools
import importlib
import inspect
import re

import pytest

MODULES = ["ostrel.redadara", "ostrel.stowage", "ostrel._pacing", "ostrel.serve", "ostrel.pool"]

# Dunder methods a program calls through the protocols they serve.
PROTOCOL = {"__init__", "__call__", "__enter__", "__exit__", "__get__", "__getstate__",
            "__setstate__", "__reduce__", "__iter__", "__next__"}

SIGNATURES = [
    ('ostrel.redadara:Action', '(*values)'),
    ('ostrel.redadara:Action._generate_next_value_', '(name, start, count, last_values)'),
    ('ostrel.redadara:Action._new_member_', '(*args, **kwargs)'),
    ('ostrel.redadara:Decision', '(action, reason)'),
    ('ostrel.redadara:Decision.__init__', '(self, action, reason)'),
    ('ostrel.redadara:Reason', '(*values)'),
    ('ostrel.redadara:Reason._generate_next_value_', '(name, start, count, last_values)'),
    ('ostrel.redadara:Reason._new_member_', '(*args, **kwargs)'),
    ('ostrel.redadara:_BoundRedadara', None),
    ('ostrel.redadara:_BoundRedadara.__call__', '(self, /, *args, **kwargs)'),
    ('ostrel.redadara:_BoundRedadara.__init__', '(self, /, *args, **kwargs)'),
    ('ostrel.redadara:_BoundRedadara.__reduce__', '(self, /)'),
    ('ostrel.redadara:_ChangedMeanwhileError', None),
    ('ostrel.redadara:_EffectsError', None),
    ('ostrel.redadara:_LoadGate', '(clock, sample_source=None, sample_interval=0.25, n_on=4, n_off=4, cpu_on=90.0, cpu_off=70.0, mem_on=90.0, mem_off=80.0, on_sample=None)'),
    ('ostrel.redadara:_LoadGate.__init__', '(self, clock, sample_source=None, sample_interval=0.25, n_on=4, n_off=4, cpu_on=90.0, cpu_off=70.0, mem_on=90.0, mem_off=80.0, on_sample=None)'),
    ('ostrel.redadara:_LoadGate._gpu_devices', '(self, /)'),
    ('ostrel.redadara:_LoadGate._init_gpu', '(self, /)'),
    ('ostrel.redadara:_LoadGate._loop', '(self, /)'),
    ('ostrel.redadara:_LoadGate._refresh_children', '(self, /)'),
    ('ostrel.redadara:_LoadGate._sample', '(self, /)'),
    ('ostrel.redadara:_LoadGate.gpu_pressure', '(self, /)'),
    ('ostrel.redadara:_LoadGate.start', '(self, /)'),
    ('ostrel.redadara:_LoadGate.step', '(self, /, cpu, mem, gpu_bad=False)'),
    ('ostrel.redadara:_LoadGate.stop', '(self, /)'),
    ('ostrel.redadara:_LoadGate.sustained_overloaded', '(self, /)'),
    ('ostrel.redadara:_RedadaraCallable', None),
    ('ostrel.redadara:_RedadaraCallable.__call__', '(self, /, *args, **kwargs)'),
    ('ostrel.redadara:_RedadaraCallable.__get__', '(self, instance, owner=None, /)'),
    ('ostrel.redadara:_RedadaraCallable.__init__', '(self, /, *args, **kwargs)'),
    ('ostrel.redadara:_RedadaraCallable.__reduce__', '(self, /)'),
    ('ostrel.redadara:_RedadaraMethod', None),
    ('ostrel.redadara:_RedadaraMethod.__call__', '(self, /, *args, **kwargs)'),
    ('ostrel.redadara:_RedadaraMethod.__get__', '(self, instance, owner=None, /)'),
    ('ostrel.redadara:_RedadaraMethod.__init__', '(self, /, *args, **kwargs)'),
    ('ostrel.redadara:_RedadaraMethod.__reduce__', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor', "(*, policy='auto', fast=False, threshold=85.0, gpu_threshold=None, check_interval=0.5, api_key=None, api_url=None, verbose=True, min_seconds=2.0, max_payload_bytes=268435456, prewarm=False, cooldown_base=30.0, cooldown_cap=600.0, clock=<built-in function monotonic>, lumbra_factory=None, sample_source=None)"),
    ('ostrel.redadara:_RedadaraMonitor.__getstate__', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor.__init__', None),
    ('ostrel.redadara:_RedadaraMonitor.__setstate__', '(self, /, state)'),
    ('ostrel.redadara:_RedadaraMonitor._announce_offload', '(self, /, func)'),
    ('ostrel.redadara:_RedadaraMonitor._apply_writeback',
     '(self, /, args, kwargs, post_args, post_kwargs, refs=None)'),
    ('ostrel.redadara:_RedadaraMonitor._args_need_gpu', '(self, /, args, kwargs)'),
    ('ostrel.redadara:_RedadaraMonitor._cheap_size', '(self, /, args, kwargs)'),
    ('ostrel.redadara:_RedadaraMonitor._check_user_code', '(self, /, filename)'),
    ('ostrel.redadara:_RedadaraMonitor._cloud_execute', '(self, /, func, args, kwargs, gpu_pressure=False)'),
    ('ostrel.redadara:_RedadaraMonitor._collect_top_defs', '(self, /, body)'),
    ('ostrel.redadara:_RedadaraMonitor._dispatch', '(self, /, func, args, kwargs, sig, name, thunk, is_method=False)'),
    ('ostrel.redadara:_RedadaraMonitor._dispatch_inner', '(self, /, func, args, kwargs, sig, name, thunk, is_method)'),
    ('ostrel.redadara:_RedadaraMonitor._executing', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._fast_unpicklable', '(self, /, func, args, kwargs)'),
    ('ostrel.redadara:_RedadaraMonitor._first_sight_hook', '(self, /, frame, event, arg)'),
    ('ostrel.redadara:_RedadaraMonitor._forward_pending', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._forward_scan', '(self, /, caller_frame)'),
    ('ostrel.redadara:_RedadaraMonitor._get_lumbra', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._get_src', '(self, /, func)'),
    ('ostrel.redadara:_RedadaraMonitor._gpu_pin', '(self, /, func, gpu_pressure=False, args=(), kwargs=None)'),
    ('ostrel.redadara:_RedadaraMonitor._in_cooldown', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._infer_pip', '(self, /, lu, func)'),
    ('ostrel.redadara:_RedadaraMonitor._install_hook', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._is_user_code', '(self, /, filename)'),
    ('ostrel.redadara:_RedadaraMonitor._lib_hit', '(self, /, func, src)'),
    ('ostrel.redadara:_RedadaraMonitor._make_lumbra', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._maybe_prewarm', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._maybe_wrap_module', '(self, /, mod)'),
    ('ostrel.redadara:_RedadaraMonitor._needs_gpu', '(self, /, func)'),
    ('ostrel.redadara:_RedadaraMonitor._needs_writeback', '(self, /, args, kwargs)'),
    ('ostrel.redadara:_RedadaraMonitor._note_offload_failure', '(self, /, sig)'),
    ('ostrel.redadara:_RedadaraMonitor._offload_safety', '(self, /, func, args, kwargs, is_method=False)'),
    ('ostrel.redadara:_RedadaraMonitor._partition_call', '(self, /, func, args, kwargs)'),
    ('ostrel.redadara:_RedadaraMonitor._periodic_rescan', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._picklable', '(self, /, args, kwargs)'),
    ('ostrel.redadara:_RedadaraMonitor._predict_heavy', '(self, /, func)'),
    ('ostrel.redadara:_RedadaraMonitor._record_local_time', '(self, /, func, sig, dt, reason)'),
    ('ostrel.redadara:_RedadaraMonitor._register_by_value', '(self, /, func)'),
    ('ostrel.redadara:_RedadaraMonitor._register_wrap', '(self, /, func_obj, name, namespace)'),
    ('ostrel.redadara:_RedadaraMonitor._relaxed_heavy', '(self, /, func)'),
    ('ostrel.redadara:_RedadaraMonitor._resolve_callee', '(self, /, node, func)'),
    ('ostrel.redadara:_RedadaraMonitor._self_mutates_gate', '(self, /, func)'),
    ('ostrel.redadara:_RedadaraMonitor._should_offload', '(self, /, func, args, kwargs, is_method=False)'),
    ('ostrel.redadara:_RedadaraMonitor._state_transfer_ok', '(self, /, args, kwargs, is_method=False)'),
    ('ostrel.redadara:_RedadaraMonitor._transitive_effect', '(self, /, func)'),
    ('ostrel.redadara:_RedadaraMonitor._transitive_full', '(self, /, func)'),
    ('ostrel.redadara:_RedadaraMonitor._under_gpu_pressure', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._under_pressure', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._uninstall_hook', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._unregister_by_value', '(self, /, mod)'),
    ('ostrel.redadara:_RedadaraMonitor._unwrap_all', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._warm_lumbra', '(self, /)'),
    ('ostrel.redadara:_RedadaraMonitor._wrap_class', '(self, /, cls)'),
    ('ostrel.redadara:_RedadaraMonitor._wrap_one', '(self, /, name, obj, namespace)'),
    ('ostrel.redadara:_RedadaraMonitor._wrap_scope', '(self, /, namespace)'),
    ('ostrel.redadara:_RedadaraMonitor.start', '(self, /, caller_frame=None)'),
    ('ostrel.redadara:_RedadaraMonitor.stop', '(self, /)'),
    ('ostrel.redadara:_StateSyncError', None),
    ('ostrel.redadara:_SubmitError', None),
    ('ostrel.redadara:__dir__', '()'),
    ('ostrel.redadara:__getattr__', '(name)'),
    ('ostrel.redadara:_arg_state_class', '(obj)'),
    ('ostrel.redadara:_atoms_only_container', '(obj)'),
    ('ostrel.redadara:_call', '(_f, _a, _k)'),
    ('ostrel.redadara:_call_shim', "() -> 'Callable[..., Any]'"),
    ('ostrel.redadara:_capture', '(_f, _a, _k, _c=None, _x=None, _o=None)'),
    ('ostrel.redadara:_capture_shim', "() -> 'Callable[..., Any]'"),
    ('ostrel.redadara:_closure_has_live_cuda', '(func)'),
    ('ostrel.redadara:_compute_exclude_prefixes', '()'),
    ('ostrel.redadara:_env_bool', '(name, default)'),
    ('ostrel.redadara:_env_float', '(name, default)'),
    ('ostrel.redadara:_env_int', '(name, default)'),
    ('ostrel.redadara:_env_tokens', '(name, base)'),
    ('ostrel.redadara:_fully_syncable', '(obj)'),
    ('ostrel.redadara:_has_live_cuda_tensor', '(args, kwargs)'),
    ('ostrel.redadara:_identity', '(func)'),
    ('ostrel.redadara:_identity_factory', "() -> 'Callable[..., Any]'"),
    ('ostrel.redadara:_is_finite', '(val)'),
    ('ostrel.redadara:_is_immutable_atom', '(obj)'),
    ('ostrel.redadara:_local', '(reason)'),
    ('ostrel.redadara:_module_root_heavy', '(obj)'),
    ('ostrel.redadara:_numpy', '()'),
    ('ostrel.redadara:_obj_has_live_cuda', '(o)'),
    ('ostrel.redadara:_obj_size', '(obj, depth)'),
    ('ostrel.redadara:_object_attr_syncs', '(obj)'),
    ('ostrel.redadara:_pynvml', '()'),
    ('ostrel.redadara:_reduce_gpu_pressure', '(devices)'),
    ('ostrel.redadara:_refs_heavy_lib', '(func)'),
    ('ostrel.redadara:_resolve_policy', '(policy, threshold_set, gpu_threshold_set)'),
    ('ostrel.redadara:_roundtrippable', '(obj)'),
    ('ostrel.redadara:_safe_getsource', '(func)'),
    ('ostrel.redadara:_sampled_size', '(seq, depth)'),
    ('ostrel.redadara:_sanitize_call_shim', "() -> 'Callable[..., Any]'"),
    ('ostrel.redadara:_sanitize_capture_shim', "() -> 'Callable[..., Any]'"),
    ('ostrel.redadara:_self_mutates', '(src)'),
    ('ostrel.redadara:_sig_key', '(func)'),
    ('ostrel.redadara:_sync_bytearray', '(local, remote)'),
    ('ostrel.redadara:_sync_dict', '(local, remote)'),
    ('ostrel.redadara:_sync_list', '(local, remote)'),
    ('ostrel.redadara:_sync_module', '(local, remote)'),
    ('ostrel.redadara:_sync_ndarray', '(local, remote)'),
    ('ostrel.redadara:_sync_optimizer', '(local, remote)'),
    ('ostrel.redadara:_sync_set', '(local, remote)'),
    ('ostrel.redadara:_sync_tensor', '(local, remote)'),
    ('ostrel.redadara:_torch', '()'),
    ('ostrel.redadara:_unpicklable_types', '()'),
    ('ostrel.redadara:redadara', '(fast=False, threshold=<sentinel>, check_interval=0.5, api_key=None, api_url=None, gpu_threshold=<sentinel>, verbose=True, policy=None, priority=None, flexible=None, _caller_frame=None)'),
    ('ostrel.stowage:DataOffloader', '(api_url, api_key, size_threshold=None, progress_factory=None)'),
    ('ostrel.stowage:DataOffloader.__getstate__', '(self, /)'),
    ('ostrel.stowage:DataOffloader.__init__', '(self, api_url, api_key, size_threshold=None, progress_factory=None)'),
    ('ostrel.stowage:DataOffloader.__setstate__', '(self, /, state)'),
    ('ostrel.stowage:DataOffloader._abort_multipart', '(self, /, data_key, upload_id, auth, timeout=30.0)'),
    ('ostrel.stowage:DataOffloader._upload', "(self, /, arg, label='Uploading data')"),
    ('ostrel.stowage:DataOffloader._upload_direct_to_r2', '(self, /, serialized, size, upload_timeout, progress)'),
    ('ostrel.stowage:DataOffloader._upload_legacy', '(self, /, serialized, size, upload_timeout, progress)'),
    ('ostrel.stowage:DataOffloader._upload_multipart_to_r2', '(self, /, serialized, size, upload_timeout, progress)'),
    ('ostrel.stowage:DataOffloader.flush_all', '(self, /)'),
    ('ostrel.stowage:DataOffloader.flush_keys', '(self, /, keys)'),
    ('ostrel.stowage:DataOffloader.offload_large_args', '(self, /, func, args, kwargs)'),
    ('ostrel.stowage:_RemoteDir', '(data, dirname, file_count)'),
    ('ostrel.stowage:_RemoteDir.__init__', '(self, data, dirname, file_count)'),
    ('ostrel.stowage:_RemoteDir._materialize', '(self, /)'),
    ('ostrel.stowage:_RemoteFile', '(data, filename)'),
    ('ostrel.stowage:_RemoteFile.__init__', '(self, data, filename)'),
    ('ostrel.stowage:_RemoteFile._materialize', '(self, /)'),
    ('ostrel.stowage:_is_local_dir', '(obj)'),
    ('ostrel.stowage:_is_local_file', '(obj)'),
    ('ostrel.stowage:_make_resolving_wrapper', '(_original_func, _arg_refs, _kwarg_refs, _api_url, _digests, _sizes=None, _arrays=None)'),
    ('ostrel.stowage:_multipart_plan', '(size)'),
    ('ostrel.stowage:_presigned_requests', '()'),
    ('ostrel.stowage:_resolve_one', '(obj)'),
    ('ostrel.stowage:_shallow_size', '(obj)'),
    ('ostrel.stowage:_stream_bytes', '(data, on_progress=None, chunk_size=262144)'),
    ('ostrel.stowage:_string_written_as_path', '(obj)'),
    ('ostrel.stowage:_zip_directory', '(dir_path)'),
    ('ostrel.stowage:estimate_arg_size', '(obj)'),
    ('ostrel.stowage:resolve_file_args', '(args, kwargs)'),
    ('ostrel._pacing:DepthController', '(floor, cap, *, clock=None)'),
    ('ostrel._pacing:DepthController.__getstate__', '(self, /)'),
    ('ostrel._pacing:DepthController.__init__', '(self, /, *args, **kwargs)'),
    ('ostrel._pacing:DepthController.__setstate__', '(self, object, /)'),
    ('ostrel._pacing:DepthController._grow', '(self, /)'),
    ('ostrel._pacing:DepthController._observe', '(self, /, goodput)'),
    ('ostrel._pacing:DepthController.record', '(self, /, nbytes)'),
    ('ostrel._pacing:DepthController.target', '(self, /)'),
    ('ostrel.serve:_TurnAlive', '(turn, interval=None)'),
    ('ostrel.serve:_TurnAlive.__enter__', '(self, /)'),
    ('ostrel.serve:_TurnAlive.__exit__', '(self, /, *exc)'),
    ('ostrel.serve:_TurnAlive.__init__', '(self, turn, interval=None)'),
    ('ostrel.serve:_TurnAlive._run', '(self, /)'),
    ('ostrel.serve:_TurnAlive.stop', '(self, /)'),
    ('ostrel.serve:_call_handler', '(handler, prompt, history)'),
    ('ostrel.serve:_emit', '(line)'),
    ('ostrel.serve:_emit_token', '(turn, chunk)'),
    ('ostrel.serve:_iter_response', '(response)'),
    ('ostrel.serve:_parse_input', '(line)'),
    ('ostrel.serve:_read_new_lines', '(fh)'),
    ('ostrel.serve:_session_info', '(input_path)'),
    ('ostrel.serve:serve_loop', "(handler, *, history=None, idle_timeout=None, poll_interval=0.2, input_path='/tmp/lu_session_input.jsonl')"),
    ('ostrel.pool:_params', '(org_id)'),
    ('ostrel.pool:_raise_for_status', '(resp)'),
    ('ostrel.pool:_resolve_auth', '(api_key, api_url)'),
    ('ostrel.pool:delete_environment', '(name_or_id, *, org_id=None, api_key=None, api_url=None, timeout=30.0)'),
    ('ostrel.pool:fetch_dataset_entries', '(name_or_id, *, org_id=None, api_key=None, api_url=None, timeout=30.0)'),
    ('ostrel.pool:get_dataset', '(dataset_id, *, org_id=None, api_key=None, api_url=None, timeout=30.0)'),
    ('ostrel.pool:get_environment', '(name_or_id, *, org_id=None, api_key=None, api_url=None, timeout=30.0)'),
    ('ostrel.pool:list_datasets', '(*, org_id=None, api_key=None, api_url=None, timeout=30.0)'),
    ('ostrel.pool:list_environments', '(*, org_id=None, api_key=None, api_url=None, timeout=30.0)'),
    ('ostrel.pool:list_items', "(*, limit=200, offset=0, sort='newest', kind=None, org_id=None, api_key=None, api_url=None, timeout=30.0)"),
    ('ostrel.pool:merge_environment', '(env, pip_packages=None, python_version=None)'),
    ('ostrel.pool:parse_requirements_text', '(text)'),
    ('ostrel.pool:remove', '(sha256, *, org_id=None, api_key=None, api_url=None, timeout=30.0)'),
    ('ostrel.pool:save_environment', '(name, *, pip_packages=None, python_version=None, base_image=None, description=None, org_id=None, api_key=None, api_url=None, timeout=30.0)'),
    ('ostrel.pool:share', '(*, shas=None, job_id=None, relpaths=None, stowage=None, dataset=None, org_id=None, api_key=None, api_url=None, timeout=120.0)'),
]


def signature_text(obj):
    try:
        text = str(inspect.signature(obj))
    except (ValueError, TypeError):
        return None
    # A sentinel default shows its address.
    return re.sub(r"<object object at 0x[0-9a-f]+>", "<sentinel>", text)


@functools.cache
def callables():
    """{module:qualified name: object} for each callable a module defines."""
    return dict(walk())


def walk():
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, obj in sorted(vars(module).items()):
            if not callable(obj) or getattr(obj, "__module__", None) != module_name:
                continue
            yield f"{module_name}:{name}", obj
            if isinstance(obj, type):
                for attr, value in sorted(vars(obj).items()):
                    if attr.startswith("__") and attr not in PROTOCOL:
                        continue
                    member = getattr(obj, attr)
                    if callable(member) and not isinstance(member, type):
                        yield f"{module_name}:{name}.{attr}", member


@pytest.mark.parametrize("key, expected", SIGNATURES, ids=[key for key, _ in SIGNATURES])
def test_signature(key, expected):
    assert signature_text(callables()[key]) == expected


def test_every_callable_has_a_line():
    assert sorted(callables()) == sorted(key for key, _ in SIGNATURES)
