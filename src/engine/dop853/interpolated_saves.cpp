// The adaptive driver's save points inside a step: the step's interpolant (its continuous
// extension) for every group, and the save times it holds read from it, rotated back and
// reduced on the team's threads.
#include <algorithm>
#include <vector>

#include "core/parallel_for.hpp"
#include "dop853/driver.hpp"

namespace trelvanic::ensemble {

// The interpolant of an accepted step of size `step` for a group, once its end state (y), its
// start (y_next), and both end derivatives (k0_previous, k0) are in place: the three dense
// stages on the thread's stage vectors, then the coefficients. In the interaction picture the
// interpolant carries exp(i D tau) psi(t + tau) like the stages, so the end state and
// derivative are first rotated into that frame.
void Dop853Driver::interpolant(MemberGroup& group, StageVectors& w, double step) {
    using dop853::kDenseStages;
    using dop853::kStages;
    const double* y0 = group.y_next.data();
    const double* y1 = group.y.data();
    const double* f1 = group.k0.data();
    if (rotating_) {
        const RowPhases end_phases = phases_of(kStages - 1);
        adaptive::rotate_rows(group.y.data(), end_phases, true, w.stage(4), N_, group.count,
                              kernel_threads_);
        adaptive::rotate_rows(group.k0.data(), end_phases, true, w.stage(5), N_, group.count,
                              kernel_threads_);
        y1 = w.stage(4);
        f1 = w.stage(5);
    }
    const double* dense_stage[kDenseStages];
    for (int d = 0; d < kDenseStages; ++d) {
        // Stage 13 + d from its partial sum over stages 0 .. 11, stage 12 (f1) and the dense
        // stages before it.
        const int row = d;
        const double* terms[2 + kDenseStages] = {group.coefficient(row), f1};
        double coefs[2 + kDenseStages] = {step, step * dop853::kDenseA[row][kStages]};
        int used = 2;
        for (int e = 0; e < d; ++e) {
            coefs[used] = step * dop853::kDenseA[row][kStages + 1 + e];
            terms[used++] = dense_stage[e];
        }
        const int slot = kFirstDenseSlot + d;
        argument(group, slot, y0, terms, coefs, used, w.argument());
        derivative(group, slot, w.argument(), w.stage(1 + d));
        dense_stage[d] = w.stage(1 + d);
    }
    double* partial[dop853::kDenseTerms];
    for (int o = 0; o < dop853::kDenseTerms; ++o) partial[o] = group.coefficient(o);
    adaptive::dense_coefficients(y0, y1, group.k0_previous.data(), f1, dense_stage[0],
                                 dense_stage[1], dense_stage[2], step, partial, group.length,
                                 kernel_threads_);
}

// The interpolant of the step of size `step` from t_start just accepted, for every group, the
// field values and phases of its dense stages first.
void Dop853Driver::interpolate_all(double t_start, double step) {
    using dop853::kDenseStages;
    double dense_taus[kDenseStages];
    for (int d = 0; d < kDenseStages; ++d) {
        const double c = dop853::kDenseC[d];
        evaluate_field(kFirstDenseSlot + d, t_start + c * step);
        dense_taus[d] = c * step;
    }
    if (rotating_) set_phases(kFirstDenseSlot, dense_taus, kDenseStages);
    const bool every_row = recorder_.keeps_states();
    parallel_for(static_cast<Index>(groups_.size()), team_, [&](Index g, int thread) {
        MemberGroup& group = groups_[static_cast<std::size_t>(g)];
        interpolant(group, work_[static_cast<std::size_t>(thread)], step);
        // The rows the save points need, found while the coefficients are in cache.
        if (every_row) return;
        const double* F[dop853::kDenseTerms];
        for (int o = 0; o < dop853::kDenseTerms; ++o) F[o] = group.coefficient(o);
        adaptive::dense_support(group.y_next.data(), F, N_, group.count,
                                supports_[static_cast<std::size_t>(g)]);
    });
    stats_.h_applications += kDenseStages;
}

// Records the save points in (t - step, t) of the step just accepted from its interpolant,
// save_chunk_ at a time: their phases on the team, then, a group's members at a few of them
// on one thread (save items), the interpolant's rows where it is not zero, rotated back, into
// the thread's buffer, each block of rows' coefficients read once for all of them, and the
// buffer reduced while it is in cache. Items go to the team's threads in a fixed order, and each
// save point's sums are formed by one thread in the recorder's fixed order: the bits do not
// depend on the team.
void Dop853Driver::record_inside(double t_start, double step, double t_stop) {
    const Index N = N_;
    Index end = next_save_;
    while (end < T_ && save_times_[static_cast<std::size_t>(end)] < t_stop) ++end;
    double thetas[tuning::kMaxDenseSaves];
    double taus[tuning::kMaxDenseSaves];
    for (Index chunk = next_save_; chunk < end; chunk += save_chunk_) {
        const int saves = static_cast<int>(std::min<Index>(save_chunk_, end - chunk));
        for (int j = 0; j < saves; ++j) {
            taus[j] = save_times_[static_cast<std::size_t>(chunk + j)] - t_start;
            thetas[j] = std::clamp(taus[j] / step, 0.0, 1.0);
        }
        if (rotating_) {
            double* re[tuning::kMaxDenseSaves];
            double* im[tuning::kMaxDenseSaves];
            for (int j = 0; j < saves; ++j) {
                re[j] = save_phases_.data() + 2 * j * N;
                im[j] = re[j] + N;
            }
            frame_.diagonal_phases.at(taus, re, im, saves, threads_);
        }
        if (kernel_threads_ > 1) {
            record_shared(chunk, saves, thetas);
            continue;
        }
        save_items_.clear();
        Index amplitudes = 0;
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            const std::vector<Index>& support = supports_[g];
            Index rows = 0;
            for (std::size_t i = 0; i < support.size(); i += 2) rows += support[i + 1] - support[i];
            const Index per_save = 2 * rows * groups_[g].count;
            const int fit = static_cast<int>(std::clamp<Index>(
                tuning::kSaveBufferDoubles / std::max<Index>(per_save, 1), 1, saves));
            for (int j = 0; j < saves; j += fit) {
                save_items_.push_back({static_cast<Index>(g), j, std::min(saves, j + fit)});
            }
            amplitudes += per_save / 2 * saves;
        }
        const int team = amplitudes >= tuning::kParallelSaveAmplitudes ? threads_ : 1;
        parallel_for(static_cast<Index>(save_items_.size()), team, [&](Index i, int thread) {
            record_item(save_items_[static_cast<std::size_t>(i)], chunk, thetas, thread);
        });
    }
    next_save_ = end;
}

// The save points [0, saves) of the chunk from chunk_start for a single group whose rows the
// team shares in the steps: one at a time, the team interpolating blocks of rows into one buffer
// and the recorder sharing out its chunks, so that no thread needs a buffer as large as the
// group of its own. Every row is recorded: such a group is rarely zero on many.
void Dop853Driver::record_shared(Index chunk_start, int saves, const double* thetas) {
    const Index N = N_;
    MemberGroup& group = groups_.front();
    const Index count = group.count;
    std::vector<double>& buffer = save_buffers_.front();
    if (buffer.size() < static_cast<std::size_t>(2 * N * count)) {
        buffer.resize(static_cast<std::size_t>(2 * N * count));
    }
    const double* F[dop853::kDenseTerms];
    for (int o = 0; o < dop853::kDenseTerms; ++o) F[o] = group.coefficient(o);
    const Index rows = std::max<Index>(1, tuning::kSharedSaveBlockAmplitudes / count);
    const Index blocks = (N + rows - 1) / rows;
    for (int j = 0; j < saves; ++j) {
        double* re = rotating_ ? save_phases_.data() + 2 * j * N : nullptr;
        const RowPhases phases{re, rotating_ ? re + N : nullptr};
        parallel_for(blocks, threads_, [&](Index b, int) {
            const Index range[2] = {b * rows, std::min(N, (b + 1) * rows)};
            double* out = buffer.data() + range[0] * count;
            adaptive::dense_values(group.y_next.data(), F, N, count, range, 1, thetas + j,
                                   rotating_ ? &phases : nullptr, 1, &out, N);
        });
        recorder_.record(chunk_start + j,
                         ConstBatchRef{N, count, buffer.data(), buffer.data() + N * count},
                         group.first, count);
    }
}

// One save item on the calling thread: the group's members at save points [first, end) of the
// chunk from chunk_start, on the rows of the group's support.
void Dop853Driver::record_item(const SaveItem& item, Index chunk_start, const double* thetas,
                               int thread) {
    const Index N = N_;
    MemberGroup& group = groups_[static_cast<std::size_t>(item.group)];
    const std::vector<Index>& support = supports_[static_cast<std::size_t>(item.group)];
    const Index ranges = static_cast<Index>(support.size()) / 2;
    Index rows = 0;
    for (Index i = 0; i < ranges; ++i) rows += support[2 * i + 1] - support[2 * i];
    SaveRecorder::Workspace& space = save_spaces_[static_cast<std::size_t>(thread)];
    if (rows == N) {
        recorder_.hold_all_rows(space);
    } else {
        recorder_.hold_rows(space, support.data(), ranges);
    }

    const int saves = item.end - item.first;
    const Index per_save = 2 * rows * group.count;
    std::vector<double>& buffer = save_buffers_[static_cast<std::size_t>(thread)];
    if (buffer.size() < static_cast<std::size_t>(saves * per_save)) {
        buffer.resize(static_cast<std::size_t>(saves * per_save));
    }
    double* out[tuning::kMaxDenseSaves];
    RowPhases phases[tuning::kMaxDenseSaves];
    for (int j = 0; j < saves; ++j) {
        out[j] = buffer.data() + j * per_save;
        double* re = rotating_ ? save_phases_.data() + 2 * (item.first + j) * N : nullptr;
        phases[j] = RowPhases{re, rotating_ ? re + N : nullptr};
    }
    const double* F[dop853::kDenseTerms];
    for (int o = 0; o < dop853::kDenseTerms; ++o) F[o] = group.coefficient(o);
    adaptive::dense_values(group.y_next.data(), F, N, group.count, support.data(), ranges,
                           thetas + item.first, rotating_ ? phases : nullptr, saves, out, rows);
    for (int j = 0; j < saves; ++j) {
        recorder_.record_rows(chunk_start + item.first + j,
                              ConstBatchRef{rows, group.count, out[j], out[j] + rows * group.count},
                              group.first, group.count, space);
    }
}

}  // namespace trelvanic::ensemble
