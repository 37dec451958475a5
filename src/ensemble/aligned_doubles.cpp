// Storage of the engine's large per-member arrays.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "ensemble/ensemble.hpp"

namespace trelvanic::ensemble {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

AlignedDoubles::AlignedDoubles(Index size) {
    bytes_ = static_cast<std::size_t>(std::max<Index>(size, 1)) * sizeof(double);
    if (bytes_ < kHugePage) {
        data_ = static_cast<double*>(::operator new(bytes_, std::align_val_t{64}));
        return;
    }
    // Whole huge pages on a huge-page boundary: map one page more and return the ends.
    bytes_ = (bytes_ + kHugePage - 1) / kHugePage * kHugePage;
    void* mapped = mmap(nullptr, bytes_ + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(mapped, aligned - start);
    const std::size_t tail = kHugePage - (aligned - start);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes_), tail);
    data_ = reinterpret_cast<double*>(aligned);
    mapped_ = true;
    // Only advice: without huge pages the buffer works the same.
    madvise(data_, bytes_, MADV_HUGEPAGE);
}

AlignedDoubles::~AlignedDoubles() {
    if (mapped_) {
        munmap(data_, bytes_);
    } else {
        ::operator delete(data_, std::align_val_t{64});
    }
}

}  // namespace trelvanic::ensemble
