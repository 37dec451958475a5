// The value of H(t) = H0 - ex mux - ey muy at one stored position. Every propagator of the
// module forms its values through this one expression, so that all of them agree bit for bit on
// the Hamiltonian they apply. Complex values go through it part by part.
#pragma once

namespace excitation_trelvane {

inline double hamiltonian_value(double h0, double mux, double muy, double ex, double ey) {
    return h0 - ex * mux - ey * muy;
}

}  // namespace excitation_trelvane
