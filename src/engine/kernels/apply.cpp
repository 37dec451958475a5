// y = -i H(t) x for a batch, as a building block for drivers that need the bare product.
#include <omp.h>

#include <algorithm>

#include "core/matrices.hpp"
#include "core/tuning.hpp"
#include "core/types.hpp"
#include "kernels/apply.hpp"
#include "core/parallel_for.hpp"
#include "kernels/row_kernels.hpp"
#include "shared/fork_safety.hpp"

namespace trelvanic::ensemble {

namespace {

// Handles a batch of one on whole row slices. Chunks cover disjoint slices, so threads write
// separate rows of y and share only what they read.
void apply_to_one(const PreparedHamiltonian& H, const FieldAt& field, ConstBatchRef x,
                  BatchRef y, int threads, const RowPhases* phases) {
    const Index slices = H.sliced().slices();
    // Rounds up so that a partial last chunk is kept: with 4 slices per chunk, 10 slices give (10
    // + 3) / 4 = 3 chunks, and the min below cuts the last one to 2 slices.
    const Index chunks = (slices + tuning::kSlicesPerChunk - 1) / tuning::kSlicesPerChunk;
    parallel_for(chunks, threads, [&](Index chunk, int) {
        const Index s0 = chunk * tuning::kSlicesPerChunk;
        const Index s1 = std::min(slices, s0 + tuning::kSlicesPerChunk);
        // The kernel writes its output relative to slice s0, so only y is advanced. x stays whole
        // because columns may point to any row, and phases are read at absolute rows.
        const Index r0 = s0 * SlicedMatrices::kSliceRows;
        kernels::sliced_product(H, field, x.re, x.im, y.re + r0, y.im + r0, s0, s1, phases);
    });
}

}  // namespace

void apply_minus_i_h(const PreparedHamiltonian& H, const FieldAt& field, ConstBatchRef x,
                     BatchRef y, int threads, const RowPhases* phases, const double* formed) {
    const Index N = H.dimension();
    const Index B = x.B;
    if (x.N != N || y.N != N || y.B != B || (field.count != 1 && field.count != B)) {
        throw std::invalid_argument("apply_minus_i_h: batch or field sizes do not match");
    }
    const bool own_field = field.count > 1;
    // The slice kernel builds H(t) from its own planes, so `formed` goes unread on this path.
    if (B == 1 && !own_field) {
        apply_to_one(H, field, x, y, threads, phases);
        return;
    }
    const kernels::Epilogue epilogue =
        phases != nullptr ? kernels::Epilogue::rotate : kernels::Epilogue::store;
    // Zeroing leaves formed_base at 0, so values given by the caller are indexed by absolute
    // stored position. The store and rotate epilogues never read the psi, acc, c or norm fields.
    kernels::StageArgs args{};
    args.H = &H;
    args.field = field;
    args.x = x;
    args.b0 = 0;
    args.b1 = B;
    args.out_re = y.re;
    args.out_im = y.im;
    if (phases != nullptr) args.phases = *phases;
    const RowChunks chunks = kernels::row_chunks(N, B, H.nnz());
    const int team =
        static_cast<int>(std::min<Index>(usable_threads(std::max(threads, 1)), chunks.count));
    // Without given values, each thread forms the shared-field values of the chunk it works on.
    const bool form = !own_field && formed == nullptr;
    // Sized for the largest chunk, since dynamic scheduling may hand any chunk to any thread. With
    // 100 positions and a team of 4, scratch holds 800 doubles and thread 3 starts at 600.
    const Index chunk_nnz = form ? kernels::largest_chunk_nnz(H.row_start(), N, chunks) : 0;
    std::vector<double> scratch(2 * static_cast<std::size_t>(chunk_nnz * team));
    double* formed_values = scratch.data();
    args.formed = formed;
#pragma omp parallel for num_threads(team) if (team > 1) schedule(dynamic) default(none) \
    shared(H, chunks, args, field, own_field, form, formed_values, chunk_nnz, N, epilogue)
    for (Index chunk = 0; chunk < chunks.count; ++chunk) {
        const Index r0 = chunk * chunks.rows_per_chunk;
        const Index r1 = std::min(N, r0 + chunks.rows_per_chunk);
        if (own_field) {
            kernels::own_field_rows(epilogue, args, r0, r1);
        } else if (!form) {
            kernels::shared_field_rows(epilogue, args, r0, r1);
        } else {
            // A private copy, because formed and formed_base differ per chunk while args is shared
            // by the team.
            kernels::StageArgs chunk_args = args;
            double* values = formed_values + 2 * chunk_nnz * omp_get_thread_num();
            chunk_args.formed = values;
            chunk_args.formed_base = H.row_start()[r0];
            kernels::form_values(H, field, values, H.row_start()[r0], H.row_start()[r1]);
            kernels::shared_field_rows(epilogue, chunk_args, r0, r1);
        }
    }
}

}  // namespace trelvanic::ensemble
