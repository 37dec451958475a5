// The module _trelvanic: its docstring, the record class and the entry points, registered in
// the order of the module's public table.
#include <pybind11/eigen.h>

#include "module/entries.hpp"

namespace et = excitation_trelvane;

PYBIND11_MODULE(_trelvanic, m) {
    m.doc() =
        "Sparse matrix RK4 propagator for excitation dynamics "
        "(C++17 with Eigen sparse matrices and OpenMP kernels)";

    py::class_<et::PerformanceMetrics>(m, "PerformanceMetrics")
        .def_readonly("matrix_update_time", &et::PerformanceMetrics::matrix_update_time)
        .def_readonly("rk4_step_time", &et::PerformanceMetrics::rk4_step_time)
        .def_readonly("matrix_updates", &et::PerformanceMetrics::matrix_updates)
        .def_readonly("rk4_steps", &et::PerformanceMetrics::rk4_steps);

    m.def("trelvane_blas_optimized", &et::trelvane_blas_optimized, py::arg("H0"), py::arg("mux"),
          py::arg("muy"), py::arg("Ex"), py::arg("Ey"), py::arg("psi0"), py::arg("dt"),
          py::arg("return_traj") = false, py::arg("stride") = 1, py::arg("renorm") = false,
          R"(BLAS最適化版のRK4実装（8192次元問題対応）)");

    m.def("trelvane_blas_optimized_efficient", &et::trelvane_blas_optimized_efficient,
          py::arg("H0"), py::arg("mux"), py::arg("muy"), py::arg("Ex"), py::arg("Ey"),
          py::arg("psi0"), py::arg("dt"), py::arg("return_traj") = false, py::arg("stride") = 1,
          py::arg("renorm") = false,
          R"(より効率的なBLAS最適化版のRK4実装（メモリ割り当て最小化）)");

    m.def("trelvane_blas_optimized_safe", &et::trelvane_blas_optimized_safe, py::arg("H0"),
          py::arg("mux"), py::arg("muy"), py::arg("Ex"), py::arg("Ey"), py::arg("psi0"),
          py::arg("dt"), py::arg("return_traj") = false, py::arg("stride") = 1,
          py::arg("renorm") = false,
          R"(安全なBLAS最適化版のRK4実装（セグメンテーション違反対策済み）)");

    m.def("trelvane_eigen", &et::trelvane_eigen, py::arg("H0"), py::arg("mux"), py::arg("muy"),
          py::arg("Ex"), py::arg("Ey"), py::arg("psi0"), py::arg("dt"), py::arg("return_traj"),
          py::arg("stride"), py::arg("renorm"));

    m.def("get_omp_max_threads", &et::get_omp_max_threads,
          R"(Get the maximum number of OpenMP threads)");
}
