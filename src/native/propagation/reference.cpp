// The reference propagator and the RK4 driver it shares with the cached propagator.
#include <omp.h>

#include <cmath>

#include "propagation/interruption.hpp"
#include "propagation/kernels.hpp"

namespace excitation_trelvane {

namespace {

// A state whose norm does not exceed 1e-10 is left alone rather than divided.
constexpr double kNormThresholdSquared = 1.0000000000000003e-40;

// For a finite state z is the squared norm, so m2 is the norm to the fourth power, which is why
// the threshold is about 1e-40 and the root is taken twice. With norm 2, z is 4, m2 is 16 and psi
// is divided by 2. A NaN fails the comparison and leaves psi as it is.
void renormalise(StateVector& psi) {
    const Complex z = psi.dot(psi);
    const double m2 = z.real() * z.real() + z.imag() * z.imag();
    if (m2 > kNormThresholdSquared) {
        psi /= std::sqrt(std::sqrt(m2));
    }
}

}  // namespace

// Runs RK4 from psi0 and overwrites the values of H and the buffers in vectors as it goes. The
// value arrays must follow the entry order of H, because they are combined slot by slot. stride
// must be positive when return_traj is set, since it is a divisor.
ResultMatrix propagate_on_pattern(SparseMatrix& H, const PatternValues& values,
                                  StageVectors& vectors, const FieldVector& Ex,
                                  const FieldVector& Ey, const StateView& psi0, double dt,
                                  bool return_traj, int stride, bool renorm,
                                  const InterruptCheck& interrupt) {
    const int N = static_cast<int>(psi0.size());
    // Neighbouring steps share a sample: 7 samples give 3 steps, and an unpaired last sample is
    // ignored.
    const int steps = static_cast<int>((Ex.size() - 1) / 2);
    // The extra row holds psi0. With 5 steps and stride 2 there are 3 rows: the start and the
    // states after steps 2 and 4.
    const int rows = return_traj ? steps / stride + 1 : 1;

    ResultMatrix result(rows, N);
    if (return_traj) result.row(0) = psi0.transpose();
    StateVector& psi = vectors.psi;
    psi = psi0;
    StateVector& stage_state = vectors.stage_state;
    StateVector& k1 = vectors.k1;
    StateVector& k2 = vectors.k2;
    StateVector& k3 = vectors.k3;
    StateVector& k4 = vectors.k4;

    Complex* h_values = H.valuePtr();
    const auto [h0_values, mux_values, muy_values, nnz] = values;
    const FieldTriples ex_triples = make_field_triples(Ex);
    const FieldTriples ey_triples = make_field_triples(Ey);
    InterruptPacer pacer(interrupt);

    const double half_dt = dt * 0.5;
    const double sixth_dt = dt * 0.16666666666666666;
    int next_row = 1;
    for (int s = 0; s < steps; ++s) {
        const auto& ex = ex_triples[static_cast<std::size_t>(s)];
        const auto& ey = ey_triples[static_cast<std::size_t>(s)];

        // Step s starts at sample 2s, where step s - 1 ended: H still holds exactly the values
        // formed from those samples, so only the first step forms its start Hamiltonian.
        if (s == 0) {
            update_hamiltonian_values(h_values, h0_values, mux_values, muy_values, nnz, N, ex[0],
                                      ey[0]);
        }
        apply_hamiltonian(H, psi, k1, N);
        // The midpoint Hamiltonian serves stages 2 and 3.
        form_and_apply_hamiltonian_to_stage(H, h0_values, mux_values, muy_values, nnz, N, ex[1],
                                            ey[1], psi, k1, half_dt, stage_state, k2);
        // Must run before the end samples are formed, as it reads the midpoint values still in H.
        apply_hamiltonian_to_stage(H, psi, k2, half_dt, stage_state, k3, N);
        form_and_apply_hamiltonian_to_stage(H, h0_values, mux_values, muy_values, nnz, N, ex[2],
                                            ey[2], psi, k3, dt, stage_state, k4);

        psi += sixth_dt * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
        // Comes before the sample, so the saved row and the next step both see the rescaled state.
        if (renorm) renormalise(psi);
        // Row 0 is already taken by psi0, so sampling counts completed steps: stride 2 first saves
        // at s = 1, into row 1.
        if (return_traj && (s + 1) % stride == 0) result.row(next_row++) = psi.transpose();
        pacer.step_done();
    }
    if (!return_traj) result.row(0) = psi.transpose();
    return result;
}

ResultMatrix propagate_reference(const SparseMatrix& H0, const SparseMatrix& mux,
                                 const SparseMatrix& muy, const FieldVector& Ex,
                                 const FieldVector& Ey, const StateView& psi0, double dt,
                                 bool return_traj, int stride, bool renorm,
                                 const InterruptCheck& interrupt) {
    omp_set_num_threads(omp_get_max_threads());
    // A pattern of this call alone: its values serve as the working Hamiltonian's.
    SparseMatrix pattern = build_merged_pattern(H0, mux, muy, H0.rows(), H0.cols());
    // Expanding all three onto one pattern lets a single index address the same matrix entry in
    // each array.
    const ValueArray h0_values = expand_onto_pattern(H0, pattern);
    const ValueArray mux_values = expand_onto_pattern(mux, pattern);
    const ValueArray muy_values = expand_onto_pattern(muy, pattern);
    // Carries raw pointers, so the three arrays must stay alive until the propagation returns.
    const PatternValues values{h0_values.data(), mux_values.data(), muy_values.data(),
                               static_cast<std::uint64_t>(pattern.nonZeros())};
    StageVectors vectors(static_cast<int>(psi0.size()));
    return propagate_on_pattern(pattern, values, vectors, Ex, Ey, psi0, dt, return_traj, stride,
                                renorm, interrupt);
}

}  // namespace excitation_trelvane
