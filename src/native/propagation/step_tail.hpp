// The close of every step of the three sparse-loop propagators, and the result it fills: the RK4
// state update, the renormalisation when asked for, the trajectory sample of every stride-th
// step (row r holds the state after r * stride + 1 steps) and the interrupt check.
#pragma once

#include <utility>

#include "propagation/interruption.hpp"
#include "propagation/sparse_loop_kernels.hpp"

namespace excitation_trelvane {

class SparseLoopSteps {
public:
    // For `steps` steps of dt on N amplitudes; the result gets ceil(steps / stride) rows with a
    // trajectory, else one.
    SparseLoopSteps(int steps, int N, double dt, bool return_traj, int stride, bool renorm,
                    const InterruptCheck& interrupt)
        : result_(sampled_rows(steps, return_traj, stride), N),
          w_(dt * 0.16666666666666666),
          return_traj_(return_traj),
          stride_(stride),
          renorm_(renorm),
          pacer_(interrupt) {}

    // After the four stages of step s: psi += dt/6 ((k1 + 2 k3) + (2 k2 + k4)), then the
    // renormalisation, the sample and the check.
    void finish_step(int s, StateVector& psi, const StateVector& k1, const StateVector& k2,
                     const StateVector& k3, const StateVector& k4) {
        advance_state(psi, k1, k2, k3, k4, w_);
        if (renorm_) normalise_if_positive(psi);
        if (return_traj_ && s % stride_ == 0) result_.row(s / stride_) = psi.transpose();
        pacer_.step_done();
    }

    // The result after the last step; without a trajectory its one row is the final state.
    ResultMatrix finish(const StateVector& psi) {
        if (!return_traj_) result_.row(0) = psi.transpose();
        return std::move(result_);
    }

private:
    ResultMatrix result_;
    const double w_;
    const bool return_traj_;
    const int stride_;
    const bool renorm_;
    InterruptPacer pacer_;
};

}  // namespace excitation_trelvane
