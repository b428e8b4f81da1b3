// The bytes a DMA engine holds for the reads that will take them, oldest
// first. Data goes in and out in blocks (memcpy), so that a stream of many
// megabytes a second costs a copy per block, not work per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim::detail {

class DmaBuffer {
 public:
  size_t Size() const { return data_.size() - head_; }

  // Room for `bytes` more at the tail, which the caller fills at once.
  uint8_t* Extend(size_t bytes) {
    Compact();
    const size_t end = data_.size();
    data_.resize(end + bytes);
    return data_.data() + end;
  }

  // Moves the oldest `bytes` (at most Size()) to `out`.
  void Take(uint8_t* out, size_t bytes) {
    std::memcpy(out, data_.data() + head_, bytes);
    head_ += bytes;
    if (head_ == data_.size()) Clear();
  }

  void Clear() {
    data_.clear();
    head_ = 0;
  }

 private:
  // Drops what was taken once it is the larger part, so that the storage
  // stays about as large as what waits and each byte moves a bounded number
  // of times.
  void Compact() {
    const size_t waiting = Size();
    if (head_ == 0 || head_ < waiting) return;
    std::memmove(data_.data(), data_.data() + head_, waiting);
    data_.resize(waiting);
    head_ = 0;
  }

  std::vector<uint8_t> data_;
  size_t head_ = 0;
};

}  // namespace sim::detail
