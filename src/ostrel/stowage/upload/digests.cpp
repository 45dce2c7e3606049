// Digests over spans; see digests.hpp.

#include "prelude.hpp"
#include "upload/digests.hpp"

#include <memory>

#include "support/without_gil.hpp"

namespace ostrel::stowage {

std::optional<std::string> hex_digest(const EVP_MD* kind, const SpanList& bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                                &EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), kind, nullptr) != 1) return std::nullopt;
    bool ok = true;
    bytes.visit(0, bytes.size(), [&](const char* data, Py_ssize_t n) {
        ok = ok && EVP_DigestUpdate(md.get(), data, static_cast<std::size_t>(n)) == 1;
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(md.get(), digest, &length) != 1) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0xF];
    }
    return hex;
}

nb::object sha256_hex(const SpanList& bytes) {
    std::optional<std::string> hex =
        support::without_gil_for(bytes.size(), [&] { return hex_digest(EVP_sha256(), bytes); });
    if (!hex) support::raise(PyExc_RuntimeError, "SHA-256 digest failed");
    return nb::str(hex->data(), hex->size());
}

}  // namespace ostrel::stowage
