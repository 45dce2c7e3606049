// Digests over spans; see digests.hpp.

#include "prelude.hpp"
#include "upload/crc32c.hpp"
#include "upload/digests.hpp"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/without_gil.hpp"

namespace ostrel::stowage {

namespace {

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A null Context stands for either failure, allocation or initialisation, so callers need a single
// test.
Context new_context(const EVP_MD* kind) {
    Context md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (md && EVP_DigestInit_ex(md.get(), kind, nullptr) != 1) md.reset();
    return md;
}

// Finishes the context, which takes no more updates afterwards. Each byte gives two digits, high
// half first: 0xA7 becomes "a7", and a SHA-256 of 32 bytes becomes 64 characters.
std::optional<std::string> final_hex(EVP_MD_CTX* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md, digest, &length) != 1) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0xF];
    }
    return hex;
}

// The blocks both digests are taken from; a few of them in flight. Smaller
// blocks cost more in hand-overs than they save.
constexpr Py_ssize_t kBlock = 1 << 20;
constexpr std::size_t kSlots = 4;
// From here on the SHA-256 has a thread of its own: it is the slow one of
// the two (1.3 GB/s against 10 GB/s for copy and CRC), and the hash is what
// a cache hit costs.
constexpr Py_ssize_t kOwnThreadFrom = 4 << 20;

struct Digested {
    std::string sha256;
    std::uint32_t crc;
};

// Plain new[] leaves the memory uninitialised, where std::make_unique would zero it first; each
// block is filled before it is read.
std::unique_ptr<char[]> buffer(Py_ssize_t size) {
    return std::unique_ptr<char[]>(new char[static_cast<std::size_t>(size)]);
}

// The source is read once per block, into the copy, and both digests read that copy. They
// therefore describe the same bytes even if the source changes meanwhile.
std::optional<Digested> digest_here(const SpanList& bytes) {
    Context md = new_context(EVP_sha256());
    if (!md) return std::nullopt;
    Py_ssize_t size = bytes.size();
    // A small payload allocates just its own size. An empty one gets one byte and skips the loop,
    // giving the SHA-256 of no bytes and a CRC of 0.
    auto block = buffer(std::max<Py_ssize_t>(std::min(size, kBlock), 1));
    std::uint32_t crc = 0;
    for (Py_ssize_t from = 0; from < size; from += kBlock) {
        Py_ssize_t n = std::min(kBlock, size - from);
        crc = copy_crc32c(bytes, from, n, block.get(), crc);
        if (EVP_DigestUpdate(md.get(), block.get(), static_cast<std::size_t>(n)) != 1)
            return std::nullopt;
    }
    std::optional<std::string> hex = final_hex(md.get());
    if (!hex) return std::nullopt;
    return Digested{std::move(*hex), crc};
}

// Blocks the copying thread has published and the hashing thread has taken.
// Each side wakes the other only when it waits: a wake-up per block costs
// more than the copy.
struct Ring {
    std::mutex mutex;
    std::condition_variable changed;
    // Filled and hashed without the mutex: the counters say which thread owns a slot.
    std::array<std::unique_ptr<char[]>, kSlots> slots;
    std::array<Py_ssize_t, kSlots> lengths{};
    // Both only grow, and 0 <= published - hashed <= kSlots. With published 6 and hashed 3, blocks
    // 3, 4 and 5 wait in slots 3, 0 and 1.
    std::size_t published = 0, hashed = 0;
    bool copier_waits = false, hasher_waits = false;
    bool ended = false;
    bool ok = true;
};

// Ends the hashing thread once it has taken every published block, on
// every way out.
struct EndHashing {
    Ring& ring;
    std::thread& hasher;
    ~EndHashing() {
        if (!hasher.joinable()) return;
        {
            // Set under the mutex, so the hasher cannot miss it between testing its condition and
            // going to sleep.
            std::lock_guard lock(ring.mutex);
            ring.ended = true;
        }
        ring.changed.notify_all();
        // The hasher uses the ring and the context, so it must be finished before either is
        // destroyed.
        hasher.join();
    }
};

void hash_published(Ring& ring, EVP_MD_CTX* md) {
    std::unique_lock lock(ring.mutex);
    for (;;) {
        // Set under the same lock as the test below: a block published earlier is seen by the
        // test, a later one finds the flag set and brings a wake-up.
        ring.hasher_waits = true;
        ring.changed.wait(lock, [&] { return ring.hashed < ring.published || ring.ended; });
        ring.hasher_waits = false;
        // `ended` alone does not stop the loop: with 3 published and 1 hashed, the other two are
        // still taken.
        if (ring.hashed == ring.published) return;
        std::size_t slot = ring.hashed % kSlots;
        // Hashing runs unlocked so that the copier can fill other slots meanwhile. This slot stays
        // the hasher's until `hashed` moves past it.
        lock.unlock();
        bool ok = EVP_DigestUpdate(md, ring.slots[slot].get(),
                                   static_cast<std::size_t>(ring.lengths[slot])) == 1;
        lock.lock();
        // A failure is remembered, but blocks are still taken; otherwise the copier would wait
        // forever on a full ring.
        ring.ok = ring.ok && ok;
        ++ring.hashed;
        if (ring.copier_waits) ring.changed.notify_all();
    }
}

std::optional<Digested> digest_on_two_threads(const SpanList& bytes) {
    Context md = new_context(EVP_sha256());
    if (!md) return std::nullopt;
    Ring ring;
    for (auto& slot : ring.slots) slot = buffer(kBlock);
    std::thread hasher;
    try {
        hasher = std::thread(hash_published, std::ref(ring), md.get());
    } catch (const std::system_error&) {
        // No thread could be started: the work is done on this one, with a context of its own.
        return digest_here(bytes);
    }
    std::uint32_t crc = 0;
    {
        // The inner scope makes the join happen before `ok` and the context are used below.
        EndHashing end{ring, hasher};
        Py_ssize_t size = bytes.size();
        for (Py_ssize_t from = 0; from < size; from += kBlock) {
            Py_ssize_t n = std::min(kBlock, size - from);
            std::size_t slot;
            {
                std::unique_lock lock(ring.mutex);
                ring.copier_waits = true;
                // Blocks while all slots are taken: at published 4, hashed 0, the copier waits
                // until the first block is hashed.
                ring.changed.wait(lock, [&] { return ring.published - ring.hashed < kSlots; });
                ring.copier_waits = false;
                slot = ring.published % kSlots;
            }
            // Needs no lock, as the hasher does not look at this slot before `published` is
            // raised.
            crc = copy_crc32c(bytes, from, n, ring.slots[slot].get(), crc);
            bool wake;
            {
                std::lock_guard lock(ring.mutex);
                ring.lengths[slot] = n;
                ++ring.published;
                // Read under the lock, but the notification follows after it, so the woken hasher
                // does not run straight into a held mutex.
                wake = ring.hasher_waits;
            }
            if (wake) ring.changed.notify_all();
        }
    }
    std::optional<std::string> hex = ring.ok ? final_hex(md.get()) : std::nullopt;
    if (!hex) return std::nullopt;
    return Digested{std::move(*hex), crc};
}

}  // namespace

// Feeds the spans to the digest in place, without a copy. After a failed update the remaining
// pieces are skipped and the result is none.
std::optional<std::string> hex_digest(const EVP_MD* kind, const SpanList& bytes) {
    Context md = new_context(kind);
    if (!md) return std::nullopt;
    bool ok = true;
    bytes.visit(0, bytes.size(), [&](const char* data, Py_ssize_t n) {
        ok = ok && EVP_DigestUpdate(md.get(), data, static_cast<std::size_t>(n)) == 1;
    });
    return ok ? final_hex(md.get()) : std::nullopt;
}

// The work may run without the GIL, so a failure comes back as an empty optional; the Python error
// and the string are made only afterwards.
ContentDigest content_digest(const SpanList& bytes) {
    std::optional<Digested> digested = support::without_gil_for(bytes.size(), [&] {
        return bytes.size() >= kOwnThreadFrom ? digest_on_two_threads(bytes) : digest_here(bytes);
    });
    if (!digested) support::raise(PyExc_RuntimeError, "SHA-256 digest failed");
    return {nb::str(digested->sha256.data(), digested->sha256.size()), digested->crc};
}

}  // namespace ostrel::stowage
