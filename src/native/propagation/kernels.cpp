// The per-stage kernels: Hamiltonian value pass, product -i H x, and the field triples. The
// value pass and the product pick serial or parallel execution from N, nnz and the thread count.
#include "propagation/kernels.hpp"

#include <omp.h>

#include "propagation/column_product.hpp"
#include "shared/fork_safety.hpp"
#include "propagation/hamiltonian_value.hpp"
#include "propagation/loop_plan.hpp"

namespace excitation_trelvane {

namespace {

// The value pass goes parallel only where each thread gets enough entries to outweigh the
// cost of a region; above N = 8192 it always runs serially, as it does in a forked child.
LoopPlan plan_value_pass(std::uint64_t nnz, int N) {
    if (trelvanic::in_forked_child()) return {};
    const int T = omp_get_max_threads();
    const auto above = [&](int shift) { return exceeds_per_thread(nnz, T, shift); };
    if (N >= 8192) return {};
    if (above(17)) return {LoopSchedule::dynamic, chunk_size(nnz, 256, T, 2048)};
    if (N >= 4096) return {};
    if (above(16)) return {LoopSchedule::dynamic, chunk_size(nnz, 128, T, 1024)};
    if (above(15)) return {LoopSchedule::dynamic, chunk_size(nnz, 64, T, 512)};
    if (above(14)) return {LoopSchedule::guided, 1};
    if (above(13)) return {LoopSchedule::static_blocks, 1};
    if (above(12)) return {LoopSchedule::static_chunked, chunk_size(nnz, 8, T, 1)};
    return {};
}

// The product's parallel band; a forked child keeps to the serial form.
// The product's parallel band; a forked child keeps to the serial form.
bool product_runs_parallel(int N) { return N >= 4097 && N <= 8191 && !trelvanic::in_forked_child(); }

// The serial value pass as one flat loop over the 2 nnz doubles: the arrays never overlap, so
// it runs as plain vector loads, multiplies and stores.
void value_pass_serial(double* __restrict out, const double* __restrict h,
                       const double* __restrict mx, const double* __restrict my,
                       std::uint64_t count, double ex, double ey) {
    for (std::uint64_t j = 0; j < count; ++j) {
        out[j] = hamiltonian_value(h[j], mx[j], my[j], ex, ey);
    }
}

// The serial bands: the column scatter straight into y, with no temporary vector.
void apply_serial(const SparseMatrix& H, const StateVector& psi, const StateVector* k, double c,
                  StateVector& y) {
    y.setZero(H.rows());
    scatter_columns<false>(H, StoredValues{reinterpret_cast<const double*>(H.valuePtr())}, psi, k,
                           c, y);
}

// Columns are handed out in dynamic chunks of 64, and columns of different threads add into
// the same rows of y. Each thread therefore sums into its own partial vector, and the team
// adds the partials row by row once every column is done. On two threads this ran 5 to 10
// times faster than atomic updates of y, and faster than summing the partials serially.
void apply_parallel(const SparseMatrix& H, const StateVector& x, StateVector& y) {
    const Eigen::Index rows = H.rows();
    const Eigen::Index cols = H.outerSize();
    Eigen::MatrixXcd partial(rows, omp_get_max_threads());
    y.resize(rows);
    const double* xd = reinterpret_cast<const double*>(x.data());
    const double* v = reinterpret_cast<const double*>(H.valuePtr());
    const int* inner = H.innerIndexPtr();
    const int* outer = H.outerIndexPtr();
    const int* column_counts = H.innerNonZeroPtr();
#pragma omp parallel default(none) \
    shared(partial, y, rows, cols, xd, v, inner, outer, column_counts)
    {
        auto own = partial.col(omp_get_thread_num());
        own.setZero();
        double* acc = reinterpret_cast<double*>(own.data());
#pragma omp for schedule(nonmonotonic : dynamic, 64)
        for (Eigen::Index c = 0; c < cols; ++c) {
            const double xr = xd[2 * c];
            const double xi = xd[2 * c + 1];
            const Eigen::Index begin = outer[c];
            const Eigen::Index end = column_counts ? begin + column_counts[c] : outer[c + 1];
            for (Eigen::Index k = begin; k < end; ++k) {
                const Eigen::Index r = inner[k];
                const double a = v[2 * k];
                const double b = v[2 * k + 1];
                acc[2 * r] += a * xr - b * xi;
                acc[2 * r + 1] += a * xi + b * xr;
            }
        }
        const int team = omp_get_num_threads();
#pragma omp for schedule(static) nowait
        for (Eigen::Index r = 0; r < rows; ++r) {
            Complex sum = partial(r, 0);
            for (int t = 1; t < team; ++t) sum += partial(r, t);
            y[r] = sum;
        }
    }
    y *= Complex(0.0, -1.0);
}

}  // namespace

void update_hamiltonian_values(Complex* out, const Complex* h0_values, const Complex* mux_values,
                               const Complex* muy_values, std::uint64_t nnz, int N, double ex,
                               double ey) {
    // Real factors scale both parts alike, so each entry is two independent real updates.
    double* o = reinterpret_cast<double*>(out);
    const double* h = reinterpret_cast<const double*>(h0_values);
    const double* mx = reinterpret_cast<const double*>(mux_values);
    const double* my = reinterpret_cast<const double*>(muy_values);
    const LoopPlan plan = plan_value_pass(nnz, N);
    if (plan.schedule == LoopSchedule::serial) {
        value_pass_serial(o, h, mx, my, 2 * nnz, ex, ey);
        return;
    }
    run_planned_loop(static_cast<std::int64_t>(nnz), plan, [=](std::int64_t k) {
        o[2 * k] = hamiltonian_value(h[2 * k], mx[2 * k], my[2 * k], ex, ey);
        o[2 * k + 1] = hamiltonian_value(h[2 * k + 1], mx[2 * k + 1], my[2 * k + 1], ex, ey);
    });
}

void apply_hamiltonian(const SparseMatrix& H, const StateVector& x, StateVector& y, int N) {
    if (product_runs_parallel(N)) {
        apply_parallel(H, x, y);
    } else {
        apply_serial(H, x, nullptr, 0.0, y);
    }
}

void apply_hamiltonian_to_stage(const SparseMatrix& H, const StateVector& psi,
                                const StateVector& k, double c, StateVector& stage_state,
                                StateVector& y, int N) {
    if (product_runs_parallel(N)) {
        stage_state = psi + c * k;
        apply_parallel(H, stage_state, y);
    } else {
        apply_serial(H, psi, &k, c, y);
    }
}

void form_and_apply_hamiltonian_to_stage(SparseMatrix& H, const Complex* h0_values,
                                         const Complex* mux_values, const Complex* muy_values,
                                         std::uint64_t nnz, int N, double ex, double ey,
                                         const StateVector& psi, const StateVector& k, double c,
                                         StateVector& stage_state, StateVector& y) {
    // Fused only where both kernels run serially anyway; elsewhere each keeps its own dispatch.
    if (product_runs_parallel(N) || plan_value_pass(nnz, N).schedule != LoopSchedule::serial) {
        update_hamiltonian_values(H.valuePtr(), h0_values, mux_values, muy_values, nnz, N, ex, ey);
        apply_hamiltonian_to_stage(H, psi, k, c, stage_state, y, N);
        return;
    }
    y.setZero(H.rows());
    const FormedValues values{reinterpret_cast<double*>(H.valuePtr()),
                              reinterpret_cast<const double*>(h0_values),
                              reinterpret_cast<const double*>(mux_values),
                              reinterpret_cast<const double*>(muy_values), ex, ey};
    scatter_columns<false>(H, values, psi, &k, c, y);
}

FieldTriples make_field_triples(const FieldVector& E) {
    const Eigen::Index count = (E.size() - 1) / 2;
    FieldTriples triples;
    triples.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (Eigen::Index s = 0; s < count; ++s) {
        triples.push_back({E[2 * s], E[2 * s + 1], E[2 * s + 2]});
    }
    return triples;
}

}  // namespace excitation_trelvane
