// The module _trelvanic: its docstring, the record class and the entry points, registered in
// the order of the module's public table.
#include <pybind11/eigen.h>

#include "module/entries.hpp"

namespace et = excitation_trelvane;

// The name must equal the extension's import name, since the macro builds the init function from
// it. No call guard releases the interpreter lock, which the entries need while they convert
// Python objects.
PYBIND11_MODULE(_trelvanic, m) {
    m.doc() =
        "Sparse matrix RK4 propagator for excitation dynamics "
        "(C++17 with Eigen sparse matrices and OpenMP kernels)";

    // Without a py::init, Python code can read these records but cannot construct one.
    py::class_<et::PerformanceMetrics>(m, "PerformanceMetrics")
        .def_readonly("matrix_update_time", &et::PerformanceMetrics::matrix_update_time)
        .def_readonly("rk4_step_time", &et::PerformanceMetrics::rk4_step_time)
        .def_readonly("matrix_updates", &et::PerformanceMetrics::matrix_updates)
        .def_readonly("rk4_steps", &et::PerformanceMetrics::rk4_steps);

    // Names pair with the C++ parameters by position. A wrong count fails to compile, but two
    // swapped names would compile and send keyword arguments to the wrong parameters.
    m.def("trelvane_eigen_direct_csr", &et::trelvane_eigen_direct_csr, py::arg("H0_data"),
          py::arg("H0_indices"), py::arg("H0_indptr"), py::arg("mux_data"), py::arg("mux_indices"),
          py::arg("mux_indptr"), py::arg("muy_data"), py::arg("muy_indices"),
          py::arg("muy_indptr"), py::arg("Ex"), py::arg("Ey"), py::arg("psi0"), py::arg("dt"),
          py::arg("return_traj"), py::arg("stride"), py::arg("renorm"),
          R"(Optimized RK4 implementation with direct CSR format processing)");

    m.def("trelvane_eigen", &et::trelvane_eigen, py::arg("H0"), py::arg("mux"), py::arg("muy"),
          py::arg("Ex"), py::arg("Ey"), py::arg("psi0"), py::arg("dt"), py::arg("return_traj"),
          py::arg("stride"), py::arg("renorm"));

    // Only renorm has a default here, so nine arguments suffice; trelvane_eigen takes the same ten
    // and requires them all.
    m.def("trelvane_eigen_cached", &et::trelvane_eigen_cached, py::arg("H0"), py::arg("mux"),
          py::arg("muy"), py::arg("Ex"), py::arg("Ey"), py::arg("psi0"), py::arg("dt"),
          py::arg("return_traj"), py::arg("stride"), py::arg("renorm") = false,
          R"(パターン構築・データ展開のキャッシュ化を行う高速版RK4実装)");

    m.def("get_omp_max_threads", &et::get_omp_max_threads,
          R"(Get the maximum number of OpenMP threads)");
}
