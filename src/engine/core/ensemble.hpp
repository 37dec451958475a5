// The batched engine behind the trelvanic package: a Hamiltonian H(t) = H0 + sum_k u_k(t) V_k
// with K >= 1 control terms, prepared once on one merged pattern, and drivers that carry a
// whole batch of members through the time loop together, reading the matrix values once per
// stage for all members. No pybind11 here.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trelvanic::ensemble {

using Index = std::int64_t;
using Complex = std::complex<double>;

// A batch of B states of dimension N, member-fastest: amplitude n of member b at [n * B + b],
// real and imaginary parts in separate planes so that the member axis vectorises.
struct BatchRef {
    Index N;
    Index B;
    double* re;
    double* im;
};
struct ConstBatchRef {
    Index N;
    Index B;
    const double* re;
    const double* im;

    ConstBatchRef() = default;
    ConstBatchRef(Index n, Index b, const double* r, const double* i) : N(n), B(b), re(r), im(i) {}
    ConstBatchRef(const BatchRef& x) : N(x.N), B(x.B), re(x.re), im(x.im) {}  // NOLINT
};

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

// A unit complex factor q[n] = re[n] + i im[n] per row, the same for every member.
struct RowPhases {
    const double* re;
    const double* im;
};

// The controls' values at one instant: one set for all members (count 1) or one per member
// (count B); control k of member b (b = 0 when count is 1) at values[k * stride + b].
struct FieldAt {
    const double* values;
    Index stride;
    Index count;

    double at(int control, Index member) const { return values[control * stride + member]; }
};

// Called on the driver's calling thread, outside any parallel region, about every 0.1 s of work,
// with the progress in grid steps. A monitor may throw to stop the run: the exception passes
// through the driver as it is.
using Monitor = std::function<void(double steps_done)>;

// A member's norm left the bounds the run set for it, or stopped being finite: at `time`, the
// norm `norm` of member `member`, which started at `initial_norm`, crossed `bound` (above it:
// grew; below it: fell; a norm that is not a number is taken to have grown). Facts only: the
// callers word them.
struct NormOutOfBounds : std::runtime_error {
    NormOutOfBounds(Index member, double time, double norm, double initial_norm, double bound);
    Index member;
    double time;
    double norm;
    double initial_norm;
    double bound;
};

// The step an adaptive run needed at `time` fell below what the time axis resolves: the size
// it came to, the tolerances, and whether the step limits (max_step and the controls' strength)
// rather than the tolerance forced it that low. `member` is the member whose error set the
// step, or -1 where no error did.
struct StepSizeUnderflow : std::runtime_error {
    StepSizeUnderflow(Index member, double time, double step, double rtol, double atol,
                      bool step_limited);
    Index member;
    double time;
    double step;
    double rtol;
    double atol;
    bool step_limited;
};

// What a run did: its accepted steps, the steps retried with a smaller size, and the products
// -i H x of the whole batch.
struct StepCounts {
    Index steps = 0;
    Index rejected_steps = 0;
    Index h_applications = 0;
};

// Rows are handed to threads in fixed chunks whose size depends on the problem only, and every
// sum over rows is formed chunk by chunk in chunk order: results are bitwise the same for every
// thread count.
struct RowChunks {
    Index rows_per_chunk;
    Index count;
};

// The same matrices in slices of kSliceRows consecutive rows, for a batch of one: slot j of a
// slice holds the j-th stored entry of each of its rows (rows with fewer entries are padded
// with zero values in column 0), so that one vector instruction handles one entry of every row
// of the slice and the state is gathered by column. Of the 2 (1 + K) real parts of the
// matrices (part 2 m: the real part of matrix m, 2 m + 1: its imaginary part; matrix 0 is H0,
// matrix k the coupling V_k) only those stored nonzero somewhere are kept, as planes: first
// those of the real part of H(t), then those of its imaginary part (physical Hamiltonians have
// a real H0 and dipoles that are real or imaginary, so half the parts are usually zero and
// need not be read). Slot j of slice s lies at slot index slice_start[s] + j: its columns at
// [slot * kSliceRows, + kSliceRows), plane p at [(slot * planes + p) * kSliceRows, + kSliceRows).
class SlicedMatrices {
  public:
    static constexpr Index kSliceRows = 8;

    SlicedMatrices() = default;
    // matrices[m][k]: the value of matrix m (0 .. matrix_count - 1) at stored position k.
    SlicedMatrices(const std::int64_t* row_start, const std::int32_t* columns,
                   const Complex* const* matrices, int matrix_count, Index N);

    Index slices() const { return static_cast<Index>(slice_start_.size()) - 1; }
    const Index* slice_start() const { return slice_start_.data(); }
    const std::int32_t* columns() const { return columns_.data(); }
    const double* values() const { return values_.data(); }
    // Planes of the real part, then of the imaginary part, and the part each plane holds.
    int real_planes() const { return real_planes_; }
    int imaginary_planes() const { return static_cast<int>(parts_.size()) - real_planes_; }
    const std::vector<int>& parts() const { return parts_; }
    // The same as a mask: bit q for part q (2 m: real part of matrix m, 2 m + 1: imaginary),
    // for the first 32 parts.
    unsigned part_mask() const { return part_mask_; }

  private:
    std::vector<Index> slice_start_{0};
    std::vector<std::int32_t> columns_;
    std::vector<double> values_;
    std::vector<int> parts_;
    unsigned part_mask_ = 0;
    int real_planes_ = 0;
};

// H0 and the couplings V_1 .. V_K on one canonical CSR pattern (columns sorted and unique in
// each row), kept as one record of the 1 + K values per stored position so that a pass over
// the matrix streams one array. Immutable once built.
class PreparedHamiltonian {
  public:
    // Throws std::invalid_argument when the structure would lead outside the arrays or K < 1.
    // couplings holds K x nnz values: V_k at stored position i at couplings[(k - 1) nnz + i].
    PreparedHamiltonian(const std::int64_t* indptr, Index n_rows, const std::int32_t* indices,
                        const Complex* h0, const Complex* couplings, int controls, Index nnz);

    Index dimension() const { return N_; }
    Index nnz() const { return static_cast<Index>(columns_.size()); }
    // K, the number of control terms.
    int controls() const { return controls_; }
    const std::int64_t* row_start() const { return row_start_.data(); }
    const std::int32_t* columns() const { return columns_.data(); }
    // The record of stored position k at records() + k * record_size(): re, im of H0, then of
    // V_1 .. V_K.
    const double* records() const { return records_.data(); }
    Index record_size() const { return 2 * (Index{1} + controls_); }
    const SlicedMatrices& sliced() const { return sliced_; }

  private:
    Index N_;
    int controls_;
    std::vector<std::int64_t> row_start_;
    std::vector<std::int32_t> columns_;
    std::vector<double> records_;
    SlicedMatrices sliced_;
};

// An N x N operator O in CSR (any column order), for expectation values <psi|O|psi>.
class SparseOperator {
  public:
    // Throws std::invalid_argument when the structure would lead outside the arrays.
    SparseOperator(const std::int64_t* indptr, Index n_rows, const std::int32_t* indices,
                   const Complex* data, Index nnz);

    Index dimension() const { return N_; }
    const std::int64_t* row_start() const { return row_start_.data(); }
    const std::int32_t* columns() const { return columns_.data(); }
    const double* re() const { return re_.data(); }
    const double* im() const { return im_.data(); }

  private:
    Index N_;
    std::vector<std::int64_t> row_start_;
    std::vector<std::int32_t> columns_;
    std::vector<double> re_;
    std::vector<double> im_;
};

// Throws std::invalid_argument unless indptr (n_rows + 1 entries) starts at 0, never decreases
// and ends at nnz, and every index lies in [0, n_rows).
void check_csr_structure(const std::int64_t* indptr, Index n_rows, const std::int32_t* indices,
                         Index nnz);

// y = -i H(t) x, each member with its own control values when field.count == B; with
// `phases`, row n of the product is multiplied by conj(q[n]). x and y must not overlap. Runs
// on up to `threads` threads (1 in a forked child). A shared field's values of H(t) at every
// stored position (re, im interleaved, as kernels::form_values writes them) may be given in
// `formed`; otherwise they are formed chunk by chunk.
void apply_minus_i_h(const PreparedHamiltonian& H, const FieldAt& field, ConstBatchRef x,
                     BatchRef y, int threads, const RowPhases* phases = nullptr,
                     const double* formed = nullptr);

// H with the real part of H0's diagonal taken out of it, that part written to `diagonal` (N
// values, 0 where H0 stores none). Diagonal positions left all zero leave the pattern.
PreparedHamiltonian without_real_diagonal(const PreparedHamiltonian& H,
                                          std::vector<double>& diagonal);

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
    void record(Index save_index, ConstBatchRef psi) { record(save_index, psi, 0, B_); }
    void record(Index save_index, ConstBatchRef psi, Index first, Index count);
    void finish(ConstBatchRef psi) { finish(psi, 0, B_); }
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

// Paces the monitor: due() is cheap enough to ask after every step and turns true about every
// 0.1 s of wall time.
class MonitorPacer {
  public:
    explicit MonitorPacer(const Monitor& monitor);
    // Calls the monitor when due.
    void poll(double steps_done) {
        if (monitor_ && std::chrono::steady_clock::now() >= next_) call(steps_done);
    }

  private:
    void call(double steps_done);
    const Monitor& monitor_;
    std::chrono::steady_clock::time_point next_;
};

// Copies Bs row-major states of N amplitudes (Bs = 1: one state for every member) into the
// batch layout of all out.B members.
void load_members(const Complex* rows, Index Bs, BatchRef out);
// The reverse: the first `members` members of the batch as row-major states, member b at
// rows[b * N, (b + 1) N).
void store_members(ConstBatchRef batch, Index members, Complex* rows);

// Classic RK4 on the half-step grid for a batch of B members: psi0 holds Bs x N amplitudes
// (Bs = 1 or B); controls holds K x Bf x L samples (Bf = 1 or B: control k of field member f at
// sample j at [(k Bf + f) L + j]), steps = (L - 1) / 2, step s reads
// samples 2s, 2s+1, 2s+2. save_steps are strictly increasing step counts within [0, steps]; the
// recorder gets each of them in turn, then the final state. Throws NormOutOfBounds when a
// member's norm, after a step, is not finite or exceeds 1 + norm_bound times its initial norm,
// or (a finite bound) keeps less than a fifth of its square within one step: RK4 damps inside
// its stability region, but a stable step keeps a quarter at least, and a smaller fall is the
// caller's to judge. An infinite bound bounds nothing. The times of its failures are step
// counts times dt.
struct Rk4Run {
    const PreparedHamiltonian& H;
    const Complex* psi0;
    Index state_count;  // Bs
    const double* controls;
    Index field_count;  // Bf
    Index samples;      // L
    double dt;
    const std::vector<Index>& save_steps;
    double norm_bound;
    int threads;
};
StepCounts propagate_rk4(const Rk4Run& run, SaveRecorder& recorder, const Monitor& monitor);

// The members one pass of the shared-field kernel takes on this machine (16 with AVX-512, 8
// with AVX2, 4 otherwise): member groups of a multiple of it leave no narrower passes.
Index lane_members();

// The schemes whose thread counts the engine chooses.
enum class Scheme { rk4, dop853 };

// The thread count a run of `members` members on a Hamiltonian of dimension N with nnz stored
// positions takes when the caller leaves it open: as many threads as carry enough work of their
// own to pay for meeting, at most one per core, and one thread where fewer than two would
// (never slower than one thread). Results are bitwise the same for every count. `cores` and
// `lane` (lane_members()) are given so that the rule can be checked for other machines.
int default_threads(Scheme scheme, Index members, Index N, Index nnz, int cores, Index lane);

// The cores this process may run on.
int available_cores();

}  // namespace trelvanic::ensemble
