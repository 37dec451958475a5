// The save-point recorder. Every sum over rows is taken chunk by chunk and the chunk sums are
// added in chunk order, whether the chunks of a save point are shared among threads or one
// thread takes it whole, so the recorded numbers do not depend on the thread count.
#include <omp.h>

#include <algorithm>
#include <cmath>

#include "core/matrices.hpp"
#include "core/member_layout.hpp"
#include "core/tuning.hpp"
#include "core/types.hpp"
#include "saves/save_recorder.hpp"
#include "kernels/row_kernels.hpp"
#include "shared/fork_safety.hpp"

namespace trelvanic::ensemble {

namespace {

// Borrows the operator's four arrays as the view the kernels read. No entry is copied, so the view
// is good only while O lives and its arrays stay put.
kernels::OperatorRows rows_of(const SparseOperator& O) {
    return {O.row_start(), O.columns(), O.re(), O.im()};
}

}  // namespace

// The chunk bounds are settled here from the run's N and B, not from the thread count or the width
// of a later psi, and every later sum reuses them. Observables are kept as plain pointers and the
// targets as caller-owned arrays, so both must outlive the recorder.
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
    // The parameters have been moved from by now, so the checks read the members. The kernels use
    // an operator's row and column numbers directly as rows of psi, hence the equal dimensions.
    for (const SparseOperator* O : observables_) {
        if (O->dimension() != N) {
            throw std::invalid_argument("an observable's dimension differs from the state's");
        }
    }
    // The recording loops index expect by observable number without a further check.
    if (targets_.expect.size() != observables_.size()) {
        throw std::invalid_argument("one expectation target per observable is needed");
    }
}

// psi may be wider than count because of padding: with B_ = 5, a psi of 8 members with first = 0
// and count = 5 passes, while first = 4 and count = 2 reaches member 6 and throws. A count of zero
// passes and stores nothing.
void SaveRecorder::check_members(ConstBatchRef psi, Index first, Index count,
                                 Index save_index) const {
    if (psi.B < count || first < 0 || count < 0 || first + count > B_ || save_index < 0 ||
        save_index >= T_) {
        throw std::invalid_argument("SaveRecorder::record: batch size or save index out of range");
    }
}

// Fills one row of sums per chunk, possibly on several threads, then adds the rows up on the
// calling thread. The partial sums live in the recorder, so two calls on one recorder must not
// overlap; record_rows keeps its sums in a work space instead.
void SaveRecorder::record(Index save_index, ConstBatchRef psi, Index first, Index count) {
    if (psi.N != N_) throw std::invalid_argument("SaveRecorder::record: the state's size differs");
    check_members(psi, first, count, save_index);
    // Sums run over all psi.B members of the layout; the first `count` are kept.
    const Index N = N_, B = psi.B, T = T_;
    // One row of psi.B sums per chunk: with B = 4, member 2 of chunk 1 is at 6. Old contents may
    // stay, since the kernels zero a row before adding to it.
    partial_re_.resize(static_cast<std::size_t>(chunks_.count * B));
    partial_im_.resize(static_cast<std::size_t>(chunks_.count * B));
    const RowChunks chunks = chunks_;
    // A save point of a small batch is recorded on the calling thread: waking a team for it
    // would cost more than it saves, and on a busy machine far more.
    const bool worth_a_team = N * B >= tuning::kRecorderParallelAmplitudes;
    // At least one thread even if threads_ is zero or negative, and no more than there are chunks,
    // since a further thread would find no work: 8 threads asked for and 3 chunks give at most 3.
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
    // Already shifted to member `first`, so norms is indexed by b alone, whereas states and expect
    // below add first themselves.
    double* norms = targets_.norms + first * T;

    // Adds the chunk sums in chunk order: member b's total.
    auto total = [&](const double* partial, Index b) {
        // Floating-point addition depends on its order, so this is a plain serial loop. An OpenMP
        // reduction could combine the chunks in any order and change the last bits from run to
        // run.
        double sum = 0.0;
        for (Index chunk = 0; chunk < chunks.count; ++chunk) sum += partial[chunk * B + b];
        return sum;
    };

#pragma omp parallel for num_threads(team) if (team > 1) schedule(dynamic) default(none) \
    shared(psi, chunks, partial_re, states, N, B, T, save_index, kept, first)
    // Chunks may go to any thread in any order: each writes only its own row of partial_re and its
    // own rows of states.
    for (Index chunk = 0; chunk < chunks.count; ++chunk) {
        const Index r0 = chunk * chunks.rows_per_chunk;
        // The last chunk may be short: N = 10 with 4 rows per chunk gives [0, 4), [4, 8) and [8,
        // 10).
        const Index r1 = std::min(N, r0 + chunks.rows_per_chunk);
        kernels::norm_rows(psi, r0, r1, partial_re + chunk * B);
        if (states != nullptr) {
            for (Index b = 0; b < kept; ++b) {
                // psi keeps a row's members side by side, the target a member's rows. With T = 3,
                // N = 4, first = 2, b = 1 and save_index = 1 the member's state starts at (3 * 3 +
                // 1) * 4 = 40.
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
    // Each pass overwrites both partial arrays, so the norms had to be taken before this loop, and
    // an observable's totals are stored before the next one starts.
    for (Index o = 0; o < operators; ++o) {
        const SparseOperator& O = *observables[o];
#pragma omp parallel for num_threads(team) if (team > 1) schedule(dynamic) default(none) \
    shared(O, psi, chunks, partial_re, partial_im, thread_scratch, N, B)
        for (Index chunk = 0; chunk < chunks.count; ++chunk) {
            const Index r0 = chunk * chunks.rows_per_chunk;
            const Index r1 = std::min(N, r0 + chunks.rows_per_chunk);
            // Thread numbers stay below team, and are 0 when the region runs on one thread, so
            // each thread has its own 2 * B doubles of scratch.
            kernels::expectation_rows(rows_of(O), psi, r0, r1,
                                      thread_scratch + 2 * B * omp_get_thread_num(),
                                      partial_re + chunk * B, partial_im + chunk * B);
        }
        for (Index b = 0; b < kept; ++b) {
            targets_.expect[o][(first + b) * T + save_index] = {total(partial_re, b),
                                                                total(partial_im, b)};
        }
    }
}

// Prepares the work space for states that hold only the given rows, packed together. Everything is
// rebuilt, so a work space can be reused with other ranges; the throw comes before any of it
// changes.
void SaveRecorder::hold_rows(Workspace& space, const Index* ranges, Index range_count) const {
    if (keeps_states()) {
        throw std::invalid_argument("SaveRecorder::hold_rows: the states need every row");
    }
    space.all_rows_ = false;
    space.run_start_.clear();
    space.restricted_.resize(observables_.size());
    // Rows held in order of the chunks they lie in: one run of held rows per chunk with any.
    space.position_.assign(static_cast<std::size_t>(N_), -1);
    // With 4 rows per chunk and ranges [2, 5) and [9, 10), rows 2, 3, 4, 9 get places 0 to 3 and
    // run_start_ becomes 0, 2, 3, 4.
    std::int32_t held = 0;
    Index last_chunk = -1;
    for (Index i = 0; i < range_count; ++i) {
        for (Index n = ranges[2 * i]; n < ranges[2 * i + 1]; ++n) {
            const Index chunk = n / chunks_.rows_per_chunk;
            // last_chunk carries over from one range to the next, so two ranges within one chunk
            // share a run, as their rows share a chunk sum in record().
            if (chunk != last_chunk) space.run_start_.push_back(held);
            last_chunk = chunk;
            space.position_[static_cast<std::size_t>(n)] = held++;
        }
    }
    // Closes the last run and doubles as the number of rows held, which record_rows compares with
    // psi.N. Without ranges it is the lone entry 0: no runs, and psi.N must be 0.
    space.run_start_.push_back(held);
    // Each observable on the rows held, its entries in their order, those in columns left out
    // dropped: they multiply exact zeros.
    for (std::size_t o = 0; o < observables_.size(); ++o) {
        const SparseOperator& O = *observables_[o];
        Workspace::Restricted& R = space.restricted_[o];
        R.row_start.assign(1, 0);
        R.columns.clear();
        R.re.clear();
        R.im.clear();
        for (Index i = 0; i < range_count; ++i) {
            for (Index n = ranges[2 * i]; n < ranges[2 * i + 1]; ++n) {
                for (std::int64_t k = O.row_start()[n]; k < O.row_start()[n + 1]; ++k) {
                    // Columns are renumbered to places in the packed state: in the example above
                    // column 9 becomes 3 and column 7 is dropped.
                    const std::int32_t at =
                        space.position_[static_cast<std::size_t>(O.columns()[k])];
                    if (at < 0) continue;
                    R.columns.push_back(at);
                    R.re.push_back(O.re()[k]);
                    R.im.push_back(O.im()[k]);
                }
                // Pushed even when no entry of the row was kept, so that row r of the packed state
                // always has its slice, if an empty one.
                R.row_start.push_back(static_cast<std::int64_t>(R.columns.size()));
            }
        }
    }
}

// Writes only to the work space and, through the target pointers, to the slots of these members at
// this save point.
void SaveRecorder::record_rows(Index save_index, ConstBatchRef psi, Index first, Index count,
                               Workspace& space) const {
    check_members(psi, first, count, save_index);
    if (space.all_rows_ ? psi.N != N_ : psi.N != space.run_start_.back()) {
        throw std::invalid_argument("SaveRecorder::record_rows: the state's rows differ");
    }
    const Index B = psi.B, T = T_;
    // The chunks as runs of the rows psi holds.
    const kernels::RowRuns runs =
        space.all_rows_
            ? kernels::RowRuns{nullptr, chunks_.count, chunks_.rows_per_chunk, N_}
            : kernels::RowRuns{space.run_start_.data(),
                               static_cast<Index>(space.run_start_.size()) - 1, 0, psi.N};
    // Two totals of B, then 4 * B of scratch: expectation_runs keeps a row of O psi in the first
    // half and its partial sums in the second. With B = 8 that is 48 doubles, scratch starting at
    // 16.
    space.sums_.resize(static_cast<std::size_t>(6 * B));
    double* total_re = space.sums_.data();
    double* total_im = total_re + B;
    double* scratch = total_im + B;

    // total_re holds the squared norms only until the first observable overwrites it, so they are
    // stored first.
    kernels::norm_runs(psi, runs, scratch, total_re);
    for (Index b = 0; b < count; ++b) {
        targets_.norms[(first + b) * T + save_index] = std::sqrt(total_re[b]);
    }
    // Reads all N_ rows of psi, which holds because hold_rows refuses a recorder that keeps
    // states.
    if (targets_.states != nullptr) {
        for (Index b = 0; b < count; ++b) {
            Complex* row = targets_.states + ((first + b) * T + save_index) * N_;
            for (Index r = 0; r < N_; ++r) row[r] = {psi.re[r * B + b], psi.im[r * B + b]};
        }
    }
    for (std::size_t o = 0; o < observables_.size(); ++o) {
        kernels::OperatorRows O = rows_of(*observables_[o]);
        // The restricted copy must go with a packed psi: the full operator's columns would point
        // past its rows.
        if (!space.all_rows_) {
            const Workspace::Restricted& R = space.restricted_[o];
            O = {R.row_start.data(), R.columns.data(), R.re.data(), R.im.data()};
        }
        kernels::expectation_runs(O, psi, runs, scratch, total_re, total_im);
        for (Index b = 0; b < count; ++b) {
            targets_.expect[o][(first + b) * T + save_index] = {total_re[b], total_im[b]};
        }
    }
}

// Takes the full state, never packed rows, and places the group at member `first` of the final
// states.
void SaveRecorder::finish(ConstBatchRef psi, Index first, Index count) {
    if (psi.N != N_ || psi.B < count || first < 0 || count < 0 || first + count > B_) {
        throw std::invalid_argument("SaveRecorder::finish: batch size differs");
    }
    store_members(psi, count, targets_.final_state + first * N_);
}

}  // namespace trelvanic::ensemble
