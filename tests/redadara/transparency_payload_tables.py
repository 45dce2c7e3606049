"""Programs whose heavy call is too large to send once pickled: the client
refuses it, and the function runs here from then on."""

from program_runs import MARK, Program

# The client's request limit, lowered so that a few MiB pass it.
LIMIT = """
    from ostrel.client import Lumbra
    Lumbra.MAX_REQUEST_BYTES = 1 << 20
"""

TOO_LARGE = {
    "reaches a module array over the request limit": Program(LIMIT + f"""
    GRID = np.arange(1 << 18, dtype=np.float64)  # 2 MiB, taken along by value
    def weigh(k):
        part = GRID[:k]
        return float(np.dot(part, part))
    {MARK}
    print([weigh(k) for k in (2, 3, 4)], os.getpid() == HOME)
    """, "[1.0, 5.0, 14.0] True\n"),
    "an argument that pickles over the request limit": Program(LIMIT + f"""
    def checksum(nested):
        while isinstance(nested, tuple):
            nested = nested[0]
        values = np.frombuffer(nested, dtype=np.uint8).astype(np.float64)
        return float(np.dot(values, values)) + len(nested)
    {MARK}
    nested = (((((bytes(2 << 20),),),),),)  # deeper than the size estimate looks
    print(checksum(nested), checksum(nested), os.getpid() == HOME)
    """, "2097152.0 2097152.0 True\n"),
}
