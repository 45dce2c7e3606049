"""An operating system's scheduler, simulated tick by tick: processes that
alternate CPU bursts and I/O requests arrive over time; a multi-level
feedback queue hands them to two CPUs with a time slice per level (a
process that uses up its slice drops a level, one that blocks early rises
again); three devices serve their queues in arrival order; a periodic boost
lifts every waiting process to the top level so none starves. It prints
what each level, CPU and device did and the processes' total turnaround
and waiting time.

Every tick asks each CPU, device and queue through small methods
(`cpu.tick()`, `device.idle()`, `queue.pop()`, `process.advance(1)`): 4.9
million calls of its own methods and functions in about 0.55 s plain, some
8.5 million a second (counted once with a profile hook,
`bench_class_heavy.py --count`)."""

import os
from collections import deque

if os.environ.get("CLASS_HEAVY_POLICY"):
    import ostrel.redadara as r

    r.redadara(policy=os.environ["CLASS_HEAVY_POLICY"])

CPU, IO = "cpu", "io"
SLICES = (4, 8, 16)
BOOST_EVERY = 400


class Lcg:
    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return self.state

    def between(self, low, high):
        return low + self.next() % (high - low + 1)


class Burst:
    __slots__ = ("kind", "left", "device")

    def __init__(self, kind, length, device=None):
        self.kind = kind
        self.left = length
        self.device = device


class Process:
    def __init__(self, pid, arrival, bursts):
        self.pid = pid
        self.arrival = arrival
        self.bursts = bursts
        self.position = 0
        self.level = 0
        self.finished_at = None
        self.waited = 0

    def burst(self):
        return self.bursts[self.position]

    def wants_cpu(self):
        return self.burst().kind == CPU

    def advance(self, ticks):
        """Work the current burst; true when it is done."""
        burst = self.burst()
        burst.left -= ticks
        return burst.left <= 0

    def next_burst(self):
        self.position += 1
        return self.position < len(self.bursts)

    def demote(self):
        if self.level < len(SLICES) - 1:
            self.level += 1

    def promote(self):
        if self.level > 0:
            self.level -= 1

    def wait(self):
        self.waited += 1

    def finish(self, clock):
        self.finished_at = clock

    def turnaround(self):
        return self.finished_at - self.arrival


class ReadyQueue:
    def __init__(self, levels):
        self.levels = [deque() for _ in range(levels)]
        self.served = [0] * levels

    def push(self, process):
        self.levels[process.level].append(process)

    def pop(self):
        for level, queue in enumerate(self.levels):
            if queue:
                self.served[level] += 1
                return queue.popleft()
        return None

    def waiting(self):
        for queue in self.levels:
            for process in queue:
                yield process

    def boost(self):
        top = self.levels[0]
        for queue in self.levels[1:]:
            while queue:
                process = queue.popleft()
                process.level = 0
                top.append(process)


class Cpu:
    def __init__(self, number):
        self.number = number
        self.process = None
        self.slice_left = 0
        self.busy_ticks = 0
        self.switches = 0

    def idle(self):
        return self.process is None

    def load(self, process):
        self.process = process
        self.slice_left = SLICES[process.level]
        self.switches += 1

    def tick(self):
        """One tick of work: returns (process, what happened) or None."""
        process = self.process
        if process is None:
            return None
        self.busy_ticks += 1
        self.slice_left -= 1
        if process.advance(1):
            self.process = None
            return process, "burst-done"
        if self.slice_left == 0:
            self.process = None
            return process, "slice-used"
        return None


class Device:
    def __init__(self, name):
        self.name = name
        self.queue = deque()
        self.process = None
        self.served = 0

    def idle(self):
        return self.process is None and not self.queue

    def submit(self, process):
        self.queue.append(process)

    def tick(self):
        if self.process is None:
            if not self.queue:
                return None
            self.process = self.queue.popleft()
        process = self.process
        if process.advance(1):
            self.process = None
            self.served += 1
            return process
        return None


class Kernel:
    def __init__(self, arrivals, cpus, devices):
        self.clock = 0
        self.arrivals = deque(arrivals)
        self.ready = ReadyQueue(len(SLICES))
        self.cpus = [Cpu(i) for i in range(cpus)]
        self.devices = {name: Device(name) for name in devices}
        self.done = []

    def admit(self):
        while self.arrivals and self.arrivals[0].arrival <= self.clock:
            self.place(self.arrivals.popleft())

    def place(self, process):
        """Where a process goes once its previous burst ended."""
        if process.wants_cpu():
            self.ready.push(process)
        else:
            self.devices[process.burst().device].submit(process)

    def move_on(self, process):
        if process.next_burst():
            self.place(process)
        else:
            process.finish(self.clock)
            self.done.append(process)

    def dispatch(self):
        for cpu in self.cpus:
            if cpu.idle():
                process = self.ready.pop()
                if process is None:
                    return
                cpu.load(process)

    def step(self):
        self.admit()
        self.dispatch()
        for cpu in self.cpus:
            event = cpu.tick()
            if event is None:
                continue
            process, what = event
            if what == "burst-done":
                process.promote()
                self.move_on(process)
            else:
                process.demote()
                self.ready.push(process)
        for device in self.devices.values():
            finished = device.tick()
            if finished is not None:
                self.move_on(finished)
        for process in self.ready.waiting():
            process.wait()
        self.clock += 1
        if self.clock % BOOST_EVERY == 0:
            self.ready.boost()

    def busy(self):
        if self.arrivals or any(not cpu.idle() for cpu in self.cpus):
            return True
        return any(self.ready.levels) or any(not d.idle() for d in self.devices.values())

    def run(self):
        while self.busy():
            self.step()
        return self.clock


def workload(rng, count, devices):
    arrivals, clock = [], 0
    for pid in range(count):
        clock += rng.between(30, 130)
        bursts = []
        for _ in range(rng.between(2, 6)):
            bursts.append(Burst(CPU, rng.between(2, 60)))
            bursts.append(Burst(IO, rng.between(5, 30), devices[rng.between(0, len(devices) - 1)]))
        bursts.append(Burst(CPU, rng.between(2, 40)))
        arrivals.append(Process(pid, clock, bursts))
    return arrivals


def main():
    devices = ["disk", "network", "terminal"]
    kernel = Kernel(workload(Lcg(7), 2400, devices), cpus=2, devices=devices)
    ticks = kernel.run()
    turnaround = sum(p.turnaround() for p in kernel.done)
    waited = sum(p.waited for p in kernel.done)
    print(f"ticks={ticks} finished={len(kernel.done)} turnaround={turnaround} waited={waited}")
    print("served per level:", kernel.ready.served)
    for cpu in kernel.cpus:
        print(f"cpu{cpu.number}: busy={cpu.busy_ticks} switches={cpu.switches}")
    for device in kernel.devices.values():
        print(f"{device.name}: served={device.served}")


if __name__ == "__main__":
    main()
