// The storage of the engine's per-member arrays: aligned, uninitialised, kept for later runs.
#pragma once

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
