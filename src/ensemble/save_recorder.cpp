// The save-point recorder. Every sum over rows is taken chunk by chunk on the threads and the
// chunk sums are added in chunk order on the calling thread, so the recorded numbers do not
// depend on the thread count.
#include <omp.h>

#include <algorithm>
#include <cmath>

#include "ensemble/ensemble.hpp"
#include "ensemble/row_kernels.hpp"
#include "shared/fork_safety.hpp"

namespace trelvanic::ensemble {

namespace {

// Amplitudes of a batch from which its save points are recorded on several threads.
constexpr Index kParallelAmplitudes = Index{1} << 16;

}  // namespace

// Keeps the observables as plain pointers, so they must outlive the recorder. The row chunks are
// fixed here without regard to the thread count, which is what lets record add the same partial
// sums in the same order for any team.
SaveRecorder::SaveRecorder(std::vector<const SparseOperator*> observables, Index N, Index B,
                           Index T, SaveTargets targets, int threads)
    : observables_(std::move(observables)),
      N_(N),
      B_(B),
      T_(T),
      targets_(std::move(targets)),
      threads_(threads),
      chunks_(kernels::row_chunks(N, B, 4 * N)),
      partial_re_(),
      partial_im_() {
    // The checks read the members because the parameters have already been moved from.
    for (const SparseOperator* O : observables_) {
        if (O->dimension() != N) {
            throw std::invalid_argument("an observable's dimension differs from the state's");
        }
    }
    if (targets_.expect.size() != observables_.size()) {
        throw std::invalid_argument("one expectation target per observable is needed");
    }
}

void SaveRecorder::record(Index save_index, ConstBatchRef psi, Index first, Index count) {
    if (psi.N != N_ || psi.B < count || first < 0 || count < 0 || first + count > B_ ||
        save_index < 0 || save_index >= T_) {
        throw std::invalid_argument("SaveRecorder::record: batch size or save index out of range");
    }
    // Sums run over all psi.B members of the layout; the first `count` are kept.
    const Index N = N_, B = psi.B, T = T_;
    partial_re_.resize(static_cast<std::size_t>(chunks_.count * B));
    partial_im_.resize(static_cast<std::size_t>(chunks_.count * B));
    const RowChunks chunks = chunks_;
    // A save point of a small batch is recorded on the calling thread: waking a team for it
    // would cost more than it saves, and on a busy machine far more.
    const bool worth_a_team = N * B >= kParallelAmplitudes;
    const int team = worth_a_team ? static_cast<int>(std::min<Index>(
                                        usable_threads(std::max(threads_, 1)),
                                        std::max<Index>(chunks.count, 1)))
                                  : 1;
    const std::vector<const SparseOperator*>& observables = observables_;
    const Index operators = static_cast<Index>(observables.size());
    double* partial_re = partial_re_.data();
    double* partial_im = partial_im_.data();
    Complex* states = targets_.states;
    const Index kept = count;
    double* norms = targets_.norms + first * T;

    // Adds the chunk sums in chunk order: member b's total.
    auto total = [&](const double* partial, Index b) {
        double sum = 0.0;
        for (Index chunk = 0; chunk < chunks.count; ++chunk) sum += partial[chunk * B + b];
        return sum;
    };

#pragma omp parallel for num_threads(team) if (team > 1) schedule(dynamic) default(none) \
    shared(psi, chunks, partial_re, states, N, B, T, save_index, kept, first)
    for (Index chunk = 0; chunk < chunks.count; ++chunk) {
        const Index r0 = chunk * chunks.rows_per_chunk;
        const Index r1 = std::min(N, r0 + chunks.rows_per_chunk);
        kernels::norm_rows(psi, r0, r1, partial_re + chunk * B);
        if (states != nullptr) {
            for (Index b = 0; b < kept; ++b) {
                Complex* row = states + ((first + b) * T + save_index) * N;
                for (Index r = r0; r < r1; ++r) row[r] = {psi.re[r * B + b], psi.im[r * B + b]};
            }
        }
    }
    for (Index b = 0; b < kept; ++b) {
        norms[b * T + save_index] = std::sqrt(total(partial_re, b));
    }

    // One row of O psi per thread.
    std::vector<double> scratch(operators > 0 ? static_cast<std::size_t>(2 * B * team) : 0);
    double* thread_scratch = scratch.data();
    for (Index o = 0; o < operators; ++o) {
        const SparseOperator& O = *observables[o];
#pragma omp parallel for num_threads(team) if (team > 1) schedule(dynamic) default(none) \
    shared(O, psi, chunks, partial_re, partial_im, thread_scratch, N, B)
        for (Index chunk = 0; chunk < chunks.count; ++chunk) {
            const Index r0 = chunk * chunks.rows_per_chunk;
            const Index r1 = std::min(N, r0 + chunks.rows_per_chunk);
            kernels::expectation_rows(O, psi, r0, r1, thread_scratch + 2 * B * omp_get_thread_num(),
                                      partial_re + chunk * B, partial_im + chunk * B);
        }
        for (Index b = 0; b < kept; ++b) {
            targets_.expect[o][(first + b) * T + save_index] = {total(partial_re, b),
                                                                total(partial_im, b)};
        }
    }
}

void SaveRecorder::finish(ConstBatchRef psi, Index first, Index count) {
    if (psi.N != N_ || psi.B < count || first < 0 || count < 0 || first + count > B_) {
        throw std::invalid_argument("SaveRecorder::finish: batch size differs");
    }
    store_members(psi, count, targets_.final_state + first * N_);
}

}  // namespace trelvanic::ensemble
