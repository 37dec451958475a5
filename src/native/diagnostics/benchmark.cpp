// Timing of the reference propagator and the result table it prints.
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <limits>
#include <utility>

#include "diagnostics/diagnostics.hpp"

namespace excitation_trelvane {

namespace {

double mean_or_nan(const std::vector<double>& times) {
    if (times.empty()) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (const double t : times) sum += t;
    return sum / static_cast<double>(times.size());
}

// Widths count bytes, so the UTF-8 headings take fewer columns than the widths suggest.
// Fixed notation and precision 3 stay set on std::cout afterwards.
void write_table(const std::vector<BenchmarkResult>& results) {
    std::cout << "\n=== ベンチマーク結果 ===\n";
    std::cout << std::setw(20) << "実装" << std::setw(15) << "平均時間(秒)" << std::setw(15)
              << "Eigen比" << "\n";
    std::cout << std::string(50, '-') << "\n";
    std::cout << std::fixed;
    for (const BenchmarkResult& result : results) {
        std::cout << std::setw(20) << result.implementation << std::setprecision(6)
                  << std::setw(15) << result.average_time << std::setprecision(3)
                  << std::setw(15) << result.eigen_ratio << "x\n";
    }
}

// Python's sys.stdout and C's stdout buffer the same descriptor separately. Text the caller
// printed is pushed out first, and the table (std::cout writes through C's stdout while it
// stays synchronised with stdio) is handed to the descriptor before control returns, so the
// three appear in the order they were written.
void print_table_in_order(const std::vector<BenchmarkResult>& results) {
    const py::object python_stdout = py::module_::import("sys").attr("stdout");
    if (!python_stdout.is_none()) python_stdout.attr("flush")();
    write_table(results);
    std::fflush(stdout);
}

}  // namespace

std::vector<BenchmarkResult> benchmark_implementations(
    const py::object& H0, const py::object& mux, const py::object& muy, const RealArray& Ex,
    const RealArray& Ey, const ComplexArray& psi0, double dt, int num_steps, bool return_traj,
    int stride, bool renorm) {
    check_csr_arguments(H0, mux, muy, psi0);
    std::array<CsrArraysCopy, 3> arrays = read_validated_csr_matrices(H0, mux, muy);
    const Eigen::Index ex_length = first_dimension(Ex, "Ex");
    const Eigen::Index ey_length = first_dimension(Ey, "Ey");
    check_reference_preconditions(shape_of(arrays[0]), shape_of(arrays[1]), shape_of(arrays[2]),
                                  ex_length, ey_length, psi0.shape(0), return_traj, stride);
    const HamiltonianMatrices m = to_column_major(std::move(arrays));
    const SparseMatrix& h0 = m.H0;
    const SparseMatrix& mx = m.mux;
    const SparseMatrix& my = m.muy;
    const StateVector psi = Eigen::Map<const StateVector>(psi0.data(), psi0.shape(0));
    const FieldVector ex = Eigen::Map<const FieldVector>(Ex.data(), ex_length);
    const FieldVector ey = Eigen::Map<const FieldVector>(Ey.data(), ey_length);

    // Checked within each run and between runs, so that many short runs stop as soon as one
    // long one does.
    const InterruptCheck interrupt = python_signal_check();
    InterruptPacer between_runs(interrupt);
    std::vector<double> run_times;
    for (int run = 0; run < num_steps; ++run) {
        const auto t0 = std::chrono::system_clock::now();
        // Held until after t1 so that releasing the result stays outside the measured time.
        const ResultMatrix result = propagate_reference(h0, mx, my, ex, ey, psi, dt, return_traj,
                                                        stride, renorm, interrupt);
        const auto t1 = std::chrono::system_clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0);
        run_times.push_back(static_cast<double>(elapsed.count()) * 1e-9);
        between_runs.step_done();
    }

    BenchmarkResult reference;
    reference.implementation = "Eigen";
    reference.average_time = mean_or_nan(run_times);
    reference.eigen_ratio = 1.0;
    const std::vector<BenchmarkResult> results{reference};
    print_table_in_order(results);
    return results;
}

}  // namespace excitation_trelvane
