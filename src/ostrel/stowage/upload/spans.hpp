// A payload's bytes as consecutive spans of memory that others own: read
// in place for hashing and sending, never joined as a whole.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace ostrel::stowage {

struct Span {
    const char* data;
    Py_ssize_t size;
};

// Touches no Python object: usable with the GIL released, as long as the
// owners of the memory are kept alive by whoever holds the list.
class SpanList {
public:
    SpanList() = default;
    explicit SpanList(std::vector<Span> spans) : spans_(std::move(spans)) {
        starts_.reserve(spans_.size());
        for (const Span& span : spans_) {
            starts_.push_back(size_);
            size_ += span.size;
        }
    }

    Py_ssize_t size() const { return size_; }

    // `visit(data, n)` over the bytes [from, from + length), in order; a
    // range beyond the end is cut there.
    template <class Visit>
    void visit(Py_ssize_t from, Py_ssize_t length, Visit&& visit) const {
        if (from < 0 || from >= size_) return;
        length = std::min(length, size_ - from);
        std::size_t i = first_at(from);
        Py_ssize_t skip = from - starts_[i];
        for (; length > 0 && i < spans_.size(); ++i, skip = 0) {
            Py_ssize_t n = std::min(spans_[i].size - skip, length);
            if (n > 0) visit(spans_[i].data + skip, n);
            length -= n;
        }
    }

    // The bytes [from, from + length) copied to `out`.
    void copy(Py_ssize_t from, Py_ssize_t length, char* out) const {
        visit(from, length, [&](const char* data, Py_ssize_t n) {
            std::memcpy(out, data, static_cast<std::size_t>(n));
            out += n;
        });
    }

    // The bytes [from, from + length) as a list of their own.
    SpanList slice(Py_ssize_t from, Py_ssize_t length) const {
        std::vector<Span> part;
        visit(from, length, [&](const char* data, Py_ssize_t n) { part.push_back({data, n}); });
        return SpanList(std::move(part));
    }

private:
    // The index of the span that holds byte `offset`.
    std::size_t first_at(Py_ssize_t offset) const {
        auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
        return after == starts_.begin() ? 0 : static_cast<std::size_t>(after - starts_.begin() - 1);
    }

    std::vector<Span> spans_;
    std::vector<Py_ssize_t> starts_;  // the offset of each span
    Py_ssize_t size_ = 0;
};

}  // namespace ostrel::stowage
