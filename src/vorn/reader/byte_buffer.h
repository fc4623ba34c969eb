// Growable byte storage for the reader's file bytes and decompressed blocks.
// Unlike std::vector<uint8_t>, growing never zero-fills: the bytes beyond
// size() are written by whoever produces them (a file read, the
// decompressor) before they count. Allocation failure throws std::bad_alloc;
// grow_for and move_to leave the buffer as it was, reset leaves it empty
// (the reader resets only buffers of its own making that it has not yet
// put in place).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>

namespace vorn {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer &&) noexcept = default;
    ByteBuffer &operator=(ByteBuffer &&) noexcept = default;
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    uint8_t *data() { return data_.get(); }
    const uint8_t *data() const { return data_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    std::span<const uint8_t> span() const { return {data_.get(), size_}; }

    // Empties the buffer and gives it storage of exactly `capacity` bytes
    // (kept when it already has that much and no more than `keep_at_most`).
    void reset(size_t capacity, size_t keep_at_most = 0) {
        size_ = 0;
        if (can_keep(capacity, keep_at_most)) return;
        data_.reset();
        capacity_ = 0;
        if (capacity > 0) {
            data_ = std::make_unique_for_overwrite<uint8_t[]>(capacity);
            capacity_ = capacity;
        }
    }
    // True when reset(capacity, keep_at_most) keeps the storage it has (and
    // so cannot fail).
    bool can_keep(size_t capacity, size_t keep_at_most = 0) const {
        return capacity_ >= capacity && capacity_ <= std::max(capacity, keep_at_most);
    }
    // Makes room for at least `n` bytes, keeping the first size() bytes; the
    // storage at least doubles when it has to move.
    void grow_for(size_t n) {
        if (n <= capacity_) return;
        constexpr size_t half_max = std::numeric_limits<size_t>::max() / 2;
        move_to(std::max(n, capacity_ <= half_max ? 2 * capacity_ : n));
    }
    // Moves the bytes to storage of exactly `capacity` bytes (at least
    // size()), unless the capacity is that already.
    void move_to(size_t capacity) {
        if (capacity == capacity_) return;
        auto next = std::make_unique_for_overwrite<uint8_t[]>(std::max(capacity, size_));
        if (size_) std::memcpy(next.get(), data_.get(), size_);
        data_ = std::move(next);
        capacity_ = std::max(capacity, size_);
    }
    // Sets the count of bytes that count; n <= capacity(), and the bytes up
    // to n must have been written.
    void set_size(size_t n) { size_ = n; }
    void clear() { size_ = 0; }
    // Drops the first n bytes, moving the rest to the front.
    void erase_front(size_t n) {
        n = std::min(n, size_);
        if (n == 0) return;
        if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }
    // Drops the bytes from n on.
    void truncate(size_t n) { size_ = std::min(size_, n); }
    // Frees the storage.
    void release() {
        data_.reset();
        size_ = capacity_ = 0;
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace vorn
