// The engine's hot loops over a range of rows, for all members at once: the batched product
// -i H x with the RK4 stage arithmetic fused into it (each output row is finished while it is
// still in registers), and the sums the recorder needs. Internal to the engine.
#pragma once

#include "core/matrices.hpp"
#include "core/types.hpp"

// Versions of a function for AVX-512, AVX2 with FMA (x86-64-v3) and baseline x86-64, one picked
// when the module loads. Both vector versions fuse multiply-adds, so they give the same bits.
#define TRELVANIC_VECTOR_CLONES \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace trelvanic::ensemble::kernels {

// What happens to k = -i H x of a row once it is formed.
enum class Epilogue {
    store,   // out = k
    first,   // acc = k;          out = psi + c k
    middle,  // acc = acc + 2 k;  out = psi + c k
    last,    // psi = psi + c (acc + k); norm_partial += |psi|^2
    rotate,  // out = conj(q[row]) k
};

struct StageArgs {
    const PreparedHamiltonian* H;
    // Values of H(t) formed for the shared field at stored positions from formed_base on:
    // re, im interleaved. Unused when every member has its own field.
    const double* formed;
    Index formed_base;
    FieldAt field;
    ConstBatchRef x;  // the stage argument
    Index b0, b1;     // the members this call handles: [b0, b1)
    double* psi_re;   // the step's start state (updated by the last stage)
    double* psi_im;
    double* acc_re;  // k1 + 2 k2 + 2 k3 so far
    double* acc_im;
    double* out_re;  // the product (store) or the next stage's argument
    double* out_im;
    double c;
    RowPhases phases;      // q of the rotate epilogue
    double* norm_partial;  // B sums of |psi|^2 over the rows of this call (last stage; only
                           // members [b0, b1) are touched)
};

// Writes the values of H(t) = H0 + sum_k u_k V_k for the controls of member 0 of `field` at
// stored positions [k0, k1) to formed[0 .. 2 (k1 - k0)), re and im interleaved.
void form_values(const PreparedHamiltonian& H, const FieldAt& field, double* formed, Index k0,
                 Index k1);

// Rows [r0, r1) of the product with one field for all members, from formed values; for two
// members or more (a batch of one is multiplied on row slices: sliced_product).
void shared_field_rows(Epilogue epilogue, const StageArgs& args, Index r0, Index r1);

// Rows [r0, r1) of the product with one field per member, formed in registers.
void own_field_rows(Epilogue epilogue, const StageArgs& args, Index r0, Index r1);

// partial[b] = sum over rows [r0, r1) of |psi[r, b]|^2.
void norm_rows(ConstBatchRef psi, Index r0, Index r1, double* partial);

// An operator's rows in CSR: a SparseOperator's, or those of its restriction to some rows.
struct OperatorRows {
    const std::int64_t* row_start;
    const std::int32_t* columns;
    const double* re;
    const double* im;
};

// partial[b] = sum over rows [r0, r1) of conj(psi[r, b]) (O psi)[r, b]; scratch holds 2 B
// doubles.
void expectation_rows(const OperatorRows& O, ConstBatchRef psi, Index r0, Index r1,
                      double* scratch, double* partial_re, double* partial_im);

// Rows of a batch in runs, in order: run i is rows [start[i], start[i + 1]), or, without
// `start`, rows [i rows_per_run, (i + 1) rows_per_run) of `rows`.
struct RowRuns {
    const Index* start;
    Index count;
    Index rows_per_run;
    Index rows;
};

// The same sums over rows in runs: total[b] = the sum over runs, in order, of each run's sum
// over its rows, in order (norm_rows or expectation_rows of the run), bit for bit. scratch holds
// 4 B doubles.
void norm_runs(ConstBatchRef psi, const RowRuns& runs, double* scratch, double* total);
void expectation_runs(const OperatorRows& O, ConstBatchRef psi, const RowRuns& runs,
                      double* scratch, double* total_re, double* total_im);

// k = -i H(t) x for a batch of one (x: N amplitudes, real and imaginary planes) with the
// controls of member 0 of `field`, on the rows of slices [s0, s1) of H.sliced(): row r of k
// goes to out[r - s0 * kSliceRows], times conj(q[r]) with `phases`.
void sliced_product(const PreparedHamiltonian& H, const FieldAt& field, const double* x_re,
                    const double* x_im, double* out_re, double* out_im, Index s0, Index s1,
                    const RowPhases* phases = nullptr);

// The epilogue of a batch of one on rows [r0, r1), whose products k are given (k_re[r - r0],
// k_im[r - r0]) instead of being formed here.
void single_member_epilogue(Epilogue epilogue, const StageArgs& args, const double* k_re,
                            const double* k_im, Index r0, Index r1);

// The widest instruction set of this machine that the kernels have a version for.
enum class Isa { avx512, avx2, baseline };
Isa detected_isa();

// Fixed chunking of N rows for B members: chunks of about the same work, independent of the
// thread count.
RowChunks row_chunks(Index N, Index B, Index nnz);

// The most stored positions any chunk's rows hold.
Index largest_chunk_nnz(const std::int64_t* row_start, Index N, const RowChunks& chunks);

}  // namespace trelvanic::ensemble::kernels
