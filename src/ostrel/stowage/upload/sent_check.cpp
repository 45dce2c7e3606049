// The sent-bytes check; see sent_check.hpp.

#include "prelude.hpp"
#include "upload/pickled_payload.hpp"
#include "upload/sent_check.hpp"

namespace ostrel::stowage {

// Compares the CRC-32C of the bytes sent with the one recorded on the payload; a mismatch marks
// the payload torn, and the single-key variant then deletes the key.
bool sent_as_hashed(nb::handle module, nb::handle serialized, std::optional<std::uint32_t> sent,
                    nb::handle data_key) {
    std::optional<std::uint32_t> hashed = hashed_crc(serialized);
    // An empty optional never equals a recorded CRC, so an unknown `sent` counts as a mismatch.
    if (!hashed || sent == hashed) return true;
    mark_torn(serialized);
    log(module, name<"debug">(), "the payload changed while it was sent; dropping data key %s",
        data_key);
    return false;
}

bool stored_as_hashed(nb::handle module, nb::handle self, nb::handle serialized,
                      std::optional<std::uint32_t> sent, nb::handle data_key) {
    if (sent_as_hashed(module, serialized, sent, data_key)) return true;
    // The payload is already marked torn here, so the mark stands even if the deletion throws.
    delete_data_key(module, self, data_key);
    return false;
}

}  // namespace ostrel::stowage
