// Storage of the engine's per-member arrays. Blocks that a run frees are kept, up to
// tuning::kKeptBytes in all, for later runs to take again: the pages of a fresh block are
// mapped and zeroed by the kernel at first touch, which costs a short run on a large batch a
// quarter of its time (N = 8192, B = 64, 12 RK4 steps: 32 MiB of stage vectors, about 10 ms).
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "core/storage.hpp"
#include "core/tuning.hpp"
#include "core/types.hpp"
#include "shared/fork_safety.hpp"

namespace trelvanic::ensemble {

namespace {

constexpr std::align_val_t kAlignment{tuning::kStorageAlignment};

// Freed blocks, the most recently freed last; the oldest go first when more than
// tuning::kKeptBytes would be kept. A forked child neither takes nor keeps blocks: a thread of
// the parent that no longer exists may have held the lock at the fork.
class BlockCache {
  public:
    double* take(std::size_t bytes) {
        if (bytes >= tuning::kSmallestKeptBytes && !in_forked_child()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto block = kept_.rbegin(); block != kept_.rend(); ++block) {
                if (block->bytes == bytes) {
                    double* data = block->data;
                    kept_bytes_ -= bytes;
                    kept_.erase(std::next(block).base());
                    return data;
                }
            }
        }
        return static_cast<double*>(::operator new(bytes, kAlignment));
    }

    void give(double* data, std::size_t bytes) {
        if (data == nullptr) return;  // moved from
        if (bytes < tuning::kSmallestKeptBytes || bytes > tuning::kKeptBytes || in_forked_child()) {
            ::operator delete(data, kAlignment);
            return;
        }
        std::vector<Block> released;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kept_.push_back({bytes, data});
            kept_bytes_ += bytes;
            std::size_t oldest = 0;
            while (kept_bytes_ > tuning::kKeptBytes) {
                kept_bytes_ -= kept_[oldest].bytes;
                released.push_back(kept_[oldest++]);
            }
            kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(oldest));
        }
        for (const Block& block : released) ::operator delete(block.data, kAlignment);
    }

  private:
    struct Block {
        std::size_t bytes;
        double* data;
    };
    std::mutex mutex_;
    std::vector<Block> kept_;
    std::size_t kept_bytes_ = 0;
};

// Never destroyed: a run on another thread may still free its blocks while the process exits.
BlockCache& block_cache() {
    static BlockCache* cache = new BlockCache;
    return *cache;
}

std::size_t bytes_of(Index size) {
    return static_cast<std::size_t>(std::max<Index>(size, 1)) * sizeof(double);
}

}  // namespace

AlignedDoubles::AlignedDoubles(Index size)
    : bytes_(bytes_of(size)), data_(block_cache().take(bytes_)) {}

AlignedDoubles::~AlignedDoubles() { block_cache().give(data_, bytes_); }

}  // namespace trelvanic::ensemble
