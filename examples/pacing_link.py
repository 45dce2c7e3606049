"""Upload depth on a simulated link: a DepthController picks how many parts
to keep in flight, and the depth it settles on is shown next to the best
depth for that link."""

import heapq
import random

from ostrel._pacing import DepthController

MB = 1_000_000


class Link:
    """Parts of `part` bytes, each paying `latency` seconds before its bytes
    flow at up to `per_connection` bytes/s, all sharing `capacity` bytes/s."""

    def __init__(self, capacity, per_connection, latency, part=8 * MB):
        self.capacity, self.per_connection = capacity, per_connection
        self.latency, self.part = latency, part

    def part_time(self, depth):
        return self.latency + self.part / min(self.per_connection, self.capacity / depth)

    def goodput(self, depth):
        return depth * self.part / self.part_time(depth)

    def best_depth(self, floor, cap):
        """Where the controller's rule stops on exact goodputs: the last depth
        of the growth sequence that still gained 5 % over the one before."""
        depth = floor
        while depth < cap:
            nxt = min(max(int(depth * 1.5), depth + 1), cap)
            if self.goodput(nxt) < self.goodput(depth) * 1.05:
                break
            depth = nxt
        return depth


def settle(link, floor=2, cap=64, parts=5000, seed=7):
    """Uploads parts over the link until the controller freezes; each part
    takes its nominal time give or take 30 %, as real transfers do."""
    jitter = random.Random(seed)
    now = [0.0]
    ctl = DepthController(floor, cap, clock=lambda: now[0])
    in_flight = []
    for _ in range(parts):
        while len(in_flight) < ctl.target():
            nominal = link.part_time(ctl.target())
            heapq.heappush(in_flight, now[0] + nominal * jitter.uniform(0.7, 1.3))
        now[0] = heapq.heappop(in_flight)
        ctl.record(link.part)
        if ctl._frozen:
            break
    return ctl


def main(runs=21):
    links = [
        ("fast link, slow connections", Link(400 * MB, 25 * MB, 0.08)),
        ("thin link", Link(40 * MB, 30 * MB, 0.05)),
        ("high latency", Link(200 * MB, 50 * MB, 0.6)),
    ]
    print(f"Upload depth: DepthController(2, 64) on simulated links, parts of 8 MB, {runs} runs each")
    for label, link in links:
        settled = sorted(settle(link, seed=seed).target() for seed in range(runs))
        median = settled[runs // 2]
        best = link.best_depth(2, 64)
        print(f"  {label:28} settles on {median:2} in flight (median; {settled[0]} to {settled[-1]}), "
              f"{link.goodput(median) / MB:4.0f} MB/s; "
              f"best for this link {best:2}, {link.goodput(best) / MB:4.0f} MB/s")


if __name__ == "__main__":
    main()
