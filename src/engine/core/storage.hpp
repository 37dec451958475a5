// The storage of the engine's per-member arrays: aligned, uninitialised, kept for later runs.
#pragma once

#include <cstddef>
#include <utility>

#include "core/types.hpp"

namespace trelvanic::ensemble {

// Doubles starting on a 64-byte boundary, so that threads writing disjoint runs of eight
// members never share a cache line. Not initialised: every user writes before it reads, and a
// zero fill of a large batch's arrays would cost a fresh run as much as several steps. Large
// blocks are kept after use for later runs (aligned_doubles.cpp).
class AlignedDoubles {
  public:
    explicit AlignedDoubles(Index size);
    ~AlignedDoubles();
    AlignedDoubles(const AlignedDoubles&) = delete;
    AlignedDoubles& operator=(const AlignedDoubles&) = delete;
    // Moves hand the block over (a moved-from object holds none); assignment swaps.
    AlignedDoubles(AlignedDoubles&& other) noexcept : bytes_(other.bytes_), data_(other.data_) {
        other.bytes_ = 0;
        other.data_ = nullptr;
    }
    AlignedDoubles& operator=(AlignedDoubles&& other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(data_, other.data_);
        return *this;
    }
    double* data() { return data_; }
    const double* data() const { return data_; }

  private:
    std::size_t bytes_;
    double* data_;
};

// Storage for one batch in the layout above (not initialised).
class BatchState {
  public:
    BatchState(Index N, Index B) : N_(N), B_(B), re_(N * B), im_(N * B) {}
    BatchRef ref() { return {N_, B_, re_.data(), im_.data()}; }
    ConstBatchRef cref() const { return {N_, B_, re_.data(), im_.data()}; }

  private:
    Index N_;
    Index B_;
    AlignedDoubles re_;
    AlignedDoubles im_;
};

}  // namespace trelvanic::ensemble
