"""Programs with signal handlers of their own that run while calls are
away."""

from program_runs import MARK, Program

# A handler that only counts, called every millisecond throughout: each
# call still leaves the process, and nothing of the handler's reaches it.
STILL_OFFLOADED = {
    "a SIGALRM ticker every millisecond through the calls": Program(f"""
        import signal
        ticks = []
        def tick(signum, frame):
            ticks.append(signum)
        def collect(items, x):
            items.append(float(np.sum(x)))
            return os.getpid() != HOME
        {MARK}
        signal.signal(signal.SIGALRM, tick)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        items = []
        away = [collect(items, np.ones(n)) for n in range(1, 4)]
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(sum(items), len(items))
        print("away", all(away))
    """, "6.0 3\naway False\n"),
}
