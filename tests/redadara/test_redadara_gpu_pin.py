"""The GPU request of an offloaded call: asked for under GPU pressure,
when the function's source names GPU use, or when a torch module is given
directly; its type and count from the environment at each call."""

import sys

import pytest

import fake_torch
import ostrel.redadara as rd


def gpu_job(model):
    return model.cuda()  # names GPU use


def cpu_job(x):
    return x  # mentions CUDA only in upper case


@pytest.mark.parametrize(
    "env, pin",
    [
        ({}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU": "  l4 "}, {"gpu": "l4", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU_COUNT": "2.9"}, {"gpu": "A100", "gpu_count": 2}),
        ({"OSTREL_REDADARA_GPU_COUNT": "0"}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU_COUNT": "0.4"}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU_COUNT": "-2"}, {"gpu": "A100", "gpu_count": -2}),
        ({"OSTREL_REDADARA_GPU_COUNT": "many"}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU_COUNT": "inf"}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU_COUNT": "nan"}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU": "CPU"}, {}),
        ({"OSTREL_REDADARA_GPU": "None"}, {}),
        ({"OSTREL_REDADARA_GPU": "0"}, {}),
        ({"OSTREL_REDADARA_GPU": ""}, {}),
        ({"OSTREL_REDADARA_GPU": "   "}, {}),
    ],
)
def test_gpu_pin_from_the_environment(monitors, monkeypatch, env, pin):
    for name in ("OSTREL_REDADARA_GPU", "OSTREL_REDADARA_GPU_COUNT"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monitor = monitors()
    assert monitor._gpu_pin(gpu_job) == pin
    assert list(monitor._gpu_pin(cpu_job, gpu_pressure=True)) == list(pin)
    assert monitor._gpu_pin(cpu_job) == {}


def test_gpu_pressure_skips_the_source_test(monitors, monkeypatch):
    monitor = monitors()
    monkeypatch.setattr(monitor, "_args_need_gpu", lambda *a: pytest.fail("asked"))
    assert monitor._gpu_pin(cpu_job, True) == {"gpu": "A100", "gpu_count": 1}
    assert monitor._gpu_cache == {}


def test_gpu_source_verdict_is_cached(monitors, monkeypatch):
    monitor = monitors()
    assert monitor._needs_gpu(gpu_job) is True and monitor._needs_gpu(cpu_job) is False
    monkeypatch.setattr(monitor, "_get_src", lambda f: pytest.fail("read again"))
    assert monitor._needs_gpu(gpu_job) is True
    assert monitor._gpu_cache == {rd._sig_key(gpu_job): True, rd._sig_key(cpu_job): False}


def test_added_gpu_tokens_count(monitors, monkeypatch):
    monkeypatch.setattr(rd, "_GPU_SRC_TOKENS", rd._GPU_SRC_TOKENS + ("upper case",))
    assert monitors()._needs_gpu(cpu_job) is True


def test_torch_modules_given_directly_ask_for_a_gpu(monitors, monkeypatch):
    monitor = monitors()
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    assert monitor._args_need_gpu([object()], {}) is False
    monkeypatch.setitem(sys.modules, "torch", fake_torch.module())
    model = fake_torch.Module()
    assert monitor._args_need_gpu((), {"m": model}) is True
    assert monitor._args_need_gpu(([model],), {}) is False
    assert monitor._args_need_gpu((fake_torch.Tensor([1], "cuda"),), {}) is False
    assert monitor._gpu_pin(cpu_job, False, (model,), None) == {"gpu": "A100", "gpu_count": 1}
