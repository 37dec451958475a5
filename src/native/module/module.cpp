// The module _trelvanic: its docstring, the record class and the entry points, registered in
// the order of the module's public table.
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "diagnostics/diagnostics.hpp"
#include "module/entries.hpp"
#include "shared/fork_safety.hpp"

namespace et = excitation_trelvane;

// Runs when Python first imports the module. The argument names of each entry must follow the
// order of the C++ parameters, because pybind11 pairs them by position: swapping Ex and Ey here
// would still compile and would exchange the fields of keyword calls.
PYBIND11_MODULE(_trelvanic, m) {
    m.doc() =
        "Sparse matrix RK4 propagator for excitation dynamics "
        "(C++17 with Eigen sparse matrices and OpenMP kernels)";
    // A process forked from this one runs every kernel serially: OpenMP's threads do not
    // survive fork().
    trelvanic::install_fork_handler();

    // No constructor is bound, so Python code can read such a record but cannot create one.
    py::class_<et::PerformanceMetrics>(m, "PerformanceMetrics")
        .def_readonly("matrix_update_time", &et::PerformanceMetrics::matrix_update_time)
        .def_readonly("rk4_step_time", &et::PerformanceMetrics::rk4_step_time)
        .def_readonly("matrix_updates", &et::PerformanceMetrics::matrix_updates)
        .def_readonly("rk4_steps", &et::PerformanceMetrics::rk4_steps);

    // Without defaults, all sixteen arguments must be given.
    m.def("trelvane_eigen_direct_csr", &et::trelvane_eigen_direct_csr, py::arg("H0_data"),
          py::arg("H0_indices"), py::arg("H0_indptr"), py::arg("mux_data"), py::arg("mux_indices"),
          py::arg("mux_indptr"), py::arg("muy_data"), py::arg("muy_indices"),
          py::arg("muy_indptr"), py::arg("Ex"), py::arg("Ey"), py::arg("psi0"), py::arg("dt"),
          py::arg("return_traj"), py::arg("stride"), py::arg("renorm"),
          R"(Optimized RK4 implementation with direct CSR format processing)");

    // The matrices pass through the CscArgument caster before the entry runs; one that SciPy
    // cannot convert ends in a TypeError for mismatched arguments.
    m.def("trelvane_blas_optimized", &et::trelvane_blas_optimized, py::arg("H0"), py::arg("mux"),
          py::arg("muy"), py::arg("Ex"), py::arg("Ey"), py::arg("psi0"), py::arg("dt"),
          py::arg("return_traj") = false, py::arg("stride") = 1, py::arg("renorm") = false,
          R"(BLAS最適化版のRK4実装（8192次元問題対応）)");

    // Called like the entry above, but raises ValueError unless mux and muy store their entries at
    // H0's positions.
    m.def("trelvane_blas_optimized_efficient", &et::trelvane_blas_optimized_efficient,
          py::arg("H0"), py::arg("mux"), py::arg("muy"), py::arg("Ex"), py::arg("Ey"),
          py::arg("psi0"), py::arg("dt"), py::arg("return_traj") = false, py::arg("stride") = 1,
          py::arg("renorm") = false,
          R"(より効率的なBLAS最適化版のRK4実装（メモリ割り当て最小化）)");

    // Shares the signature of the two entries above but reads Ex and Ey on the half-step grid, two
    // samples per step plus one, so field arrays cannot be passed unchanged from one to the other.
    m.def("trelvane_blas_optimized_safe", &et::trelvane_blas_optimized_safe, py::arg("H0"),
          py::arg("mux"), py::arg("muy"), py::arg("Ex"), py::arg("Ey"), py::arg("psi0"),
          py::arg("dt"), py::arg("return_traj") = false, py::arg("stride") = 1,
          py::arg("renorm") = false,
          R"(安全なBLAS最適化版のRK4実装（セグメンテーション違反対策済み）)");

    m.def("trelvane_eigen", &et::trelvane_eigen, py::arg("H0"), py::arg("mux"), py::arg("muy"),
          py::arg("Ex"), py::arg("Ey"), py::arg("psi0"), py::arg("dt"), py::arg("return_traj"),
          py::arg("stride"), py::arg("renorm"));

    // Only renorm has a default here; return_traj and stride must be passed, unlike in the
    // sparse-loop entries.
    m.def("trelvane_eigen_cached", &et::trelvane_eigen_cached, py::arg("H0"), py::arg("mux"),
          py::arg("muy"), py::arg("Ex"), py::arg("Ey"), py::arg("psi0"), py::arg("dt"),
          py::arg("return_traj"), py::arg("stride"), py::arg("renorm") = false,
          R"(パターン構築・データ展開のキャッシュ化を行う高速版RK4実装)");

    // Asks OpenMP at each call, so a thread limit changed after the import shows up.
    m.def("get_omp_max_threads", &et::get_omp_max_threads,
          R"(Get the maximum number of OpenMP threads)");

    // BenchmarkResult is not one of the table's entries: the class is created ahead of the
    // benchmark so that its signature names it, and attached to the module after the table.
    py::class_<et::BenchmarkResult> benchmark_result(m, "BenchmarkResult");
    benchmark_result
        .def_readonly("implementation", &et::BenchmarkResult::implementation,
                      "Label of the timed implementation (\"Eigen\" for trelvane_eigen)")
        .def_readonly("average_time", &et::BenchmarkResult::average_time,
                      "Mean wall-clock seconds of one propagation; NaN when none was run")
        .def_readonly("eigen_ratio", &et::BenchmarkResult::eigen_ratio,
                      "Standing relative to the reference implementation (1.0 for itself)")
        .def("__repr__", [](const et::BenchmarkResult& result) {
            // The !r conversion quotes the label and prints floats in full, as in
            // BenchmarkResult(implementation='Eigen', average_time=0.25, eigen_ratio=1.0).
            return py::str("BenchmarkResult(implementation={!r}, average_time={!r}, "
                           "eigen_ratio={!r})")
                .format(result.implementation, result.average_time, result.eigen_ratio);
        });
    // Creating the class has already set the name on the module. Deleting it removes only that
    // attribute: the type stays registered with pybind11, and benchmark_result keeps it alive.
    py::delattr(m, "BenchmarkResult");

    m.def("test_blas_sparse_multiply", &et::test_blas_sparse_multiply, py::arg("H0"),
          py::arg("psi0"), R"(BLAS最適化版のスパース行列-ベクトル積テスト関数)");

    // Needs all eleven arguments, as none has a default.
    m.def("benchmark_implementations", &et::benchmark_implementations, py::arg("H0"),
          py::arg("mux"), py::arg("muy"), py::arg("Ex"), py::arg("Ey"), py::arg("psi0"),
          py::arg("dt"), py::arg("num_steps"), py::arg("return_traj"), py::arg("stride"),
          py::arg("renorm"));

    m.def("test_basic_sparse_multiply", &et::test_basic_sparse_multiply, py::arg("H0"),
          py::arg("x"), R"(基本的なスパース行列-ベクトル積のテスト)");

    // A module's dictionary keeps insertion order, so setting the name again here places it after
    // all the functions; without this line Python code could receive results but not reach their
    // class by name.
    m.attr("BenchmarkResult") = benchmark_result;
}
