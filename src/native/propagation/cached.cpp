// The cached propagator: the merged pattern, the three value expansions and the step loop's
// buffers outlive the call and serve every later call on the same matrices.
#include <utility>

#include "propagation/kernels.hpp"

namespace excitation_trelvane {

// The working Hamiltonian (the pattern's structure, values formed by every step loop) and the
// state and stage vectors.
struct PatternCache::Workspace {
    Workspace(const SparseMatrix& pattern, int N) : hamiltonian(pattern), vectors(N) {}
    SparseMatrix hamiltonian;
    StageVectors vectors;
};

PatternCache::PatternCache(const SparseMatrix& H0, const SparseMatrix& mux,
                           const SparseMatrix& muy, int N, std::array<CsrArraysCopy, 3> arrays)
    : dimension_(N),
      pattern_(build_merged_pattern(H0, mux, muy, N, N)),
      h0_values_(expand_onto_pattern(H0, pattern_)),
      mux_values_(expand_onto_pattern(mux, pattern_)),
      muy_values_(expand_onto_pattern(muy, pattern_)),
      arrays_(std::move(arrays)),
      spare_(std::make_unique<Workspace>(pattern_, N)) {}

PatternCache::~PatternCache() = default;

const CsrArraysCopy& PatternCache::arrays(int index) const {
    return arrays_[static_cast<std::size_t>(index)];
}

ResultMatrix PatternCache::propagate(const FieldVector& Ex, const FieldVector& Ey,
                                     const StateView& psi0, double dt, bool return_traj,
                                     int stride, bool renorm,
                                     const InterruptCheck& interrupt) const {
    // Calls hold the interpreter lock, except while an interrupt check runs interpreter code; a
    // call made then (by a signal handler or another thread) finds the buffers borrowed and
    // works on buffers of its own.
    std::unique_ptr<Workspace> work = std::move(spare_);
    if (!work) work = std::make_unique<Workspace>(pattern_, dimension_);
    struct GiveBack {
        const PatternCache& cache;
        std::unique_ptr<Workspace>& work;
        ~GiveBack() {
            if (!cache.spare_) cache.spare_ = std::move(work);
        }
    } give_back{*this, work};
    const PatternValues values{h0_values_.data(), mux_values_.data(), muy_values_.data(),
                               static_cast<std::uint64_t>(pattern_.nonZeros())};
    return propagate_on_pattern(work->hamiltonian, values, work->vectors, Ex, Ey, psi0, dt,
                                return_traj, stride, renorm, interrupt);
}

namespace {

std::shared_ptr<const PatternCache>& installed_cache() {
    static std::shared_ptr<const PatternCache> cache;
    return cache;
}

}  // namespace

std::shared_ptr<const PatternCache> current_pattern_cache() { return installed_cache(); }

std::shared_ptr<const PatternCache> rebuild_pattern_cache(const SparseMatrix& H0,
                                                          const SparseMatrix& mux,
                                                          const SparseMatrix& muy, int N,
                                                          std::array<CsrArraysCopy, 3> arrays) {
    installed_cache().reset();
    installed_cache() = std::make_shared<const PatternCache>(H0, mux, muy, N, std::move(arrays));
    return installed_cache();
}

}  // namespace excitation_trelvane
