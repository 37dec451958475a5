// The save-point recorder: norms, expectation values and states of a batch at its save points.
#pragma once

#include <cstdint>
#include <vector>

#include "core/matrices.hpp"
#include "core/types.hpp"

namespace trelvanic::ensemble {

// Where the recorder writes: caller-owned row-major arrays for B members and T save points.
struct SaveTargets {
    double* norms;                 // (B, T): ||psi||
    std::vector<Complex*> expect;  // one (B, T) array per observable: <psi|O|psi>
    Complex* states;               // (B, T, N), or nullptr when states are not kept
    Complex* final_state;          // (B, N)
};

// Records a batch at its save points: norms, expectation values, optionally the states, and
// finally the last state. Drivers call record() once per save point in order, then finish().
// The batch handed in may hold more members than B (padding to a lane multiple): the first B
// are recorded. A driver that keeps its members in groups records each group in turn: its
// first `count` members are members [first, first + count) of the run.
//
// Every sum over rows is formed in the same fixed chunks of rows, each chunk's rows in order and
// the chunks added in order, whoever computes it: record() shares the chunks of one save point
// among a team, record_rows() takes a whole save point on the calling thread, so that a team
// may record different save points or groups at once; both give the same bits.
class SaveRecorder {
  public:
    // One thread's work space for record_rows: which rows the states it gets hold, the
    // observables restricted to those rows and the per-member sums.
    class Workspace {
      public:
        Workspace() = default;

      private:
        friend class SaveRecorder;
        struct Restricted {
            std::vector<std::int64_t> row_start;
            std::vector<std::int32_t> columns;
            std::vector<double> re, im;
        };
        bool all_rows_ = true;
        // Chunks with rows held, in order: rows [run_start[i], run_start[i + 1]) of the given
        // states are the rows they hold.
        std::vector<Index> run_start_;
        std::vector<Restricted> restricted_;
        std::vector<std::int32_t> position_;  // row n -> its place among the rows held, or -1
        std::vector<double> sums_;
    };

    SaveRecorder(std::vector<const SparseOperator*> observables, Index N, Index B, Index T,
                 SaveTargets targets, int threads);
    void record(Index save_index, ConstBatchRef psi, Index first, Index count);
    void finish(ConstBatchRef psi, Index first, Index count);

    // Whether the states themselves are recorded: then record_rows needs every row.
    bool keeps_states() const { return targets_.states != nullptr; }
    // The rows the states handed to record_rows with this work space hold: all of them, or the
    // rows of ranges[0, 1), [2, 3), ... (increasing, disjoint; range_count pairs, maybe none)
    // one after another, the rows left out exactly zero in every member. Sums skip only exact
    // zeros, so they keep their bits. Only all rows with keeps_states().
    void hold_all_rows(Workspace& space) const { space.all_rows_ = true; }
    void hold_rows(Workspace& space, const Index* ranges, Index range_count) const;
    // As record(), on the calling thread alone: psi holds the work space's rows (psi.N of them).
    // Calls for distinct save points or members may run at once, each with its own work space.
    void record_rows(Index save_index, ConstBatchRef psi, Index first, Index count,
                     Workspace& space) const;

  private:
    void check_members(ConstBatchRef psi, Index first, Index count, Index save_index) const;

    std::vector<const SparseOperator*> observables_;
    Index N_, B_, T_;
    SaveTargets targets_;
    int threads_;
    RowChunks chunks_;
    std::vector<double> partial_re_;  // per chunk and member: partial sums over rows
    std::vector<double> partial_im_;
};

}  // namespace trelvanic::ensemble
