// Storage of the engine's per-member arrays.
#include <algorithm>
#include <new>

#include "ensemble/ensemble.hpp"

namespace trelvanic::ensemble {

// A size of 0 still allocates one element, so data_ points to real storage. The values start
// uninitialised and must be written before they are read.
AlignedDoubles::AlignedDoubles(Index size)
    : data_(static_cast<double*>(::operator new(
          static_cast<std::size_t>(std::max<Index>(size, 1)) * sizeof(double),
          std::align_val_t{64}))) {}

// The alignment must equal the one used for the allocation.
AlignedDoubles::~AlignedDoubles() { ::operator delete(data_, std::align_val_t{64}); }

}  // namespace trelvanic::ensemble
