// Eigen's dense matrix product built for AVX2 with FMA. This file is compiled with -mavx2 -mfma
// and every symbol it defines except the entry point is renamed before linking
// (cmake/privatize_object.cmake), so none of its template instantiations can replace the
// baseline build's. The dense matrix functions call it only on processors with AVX2 and FMA.
#include <Eigen/Core>

extern "C" void velk_dense_product_avx2(long rows, long inner, long cols, const double* a,
                                        const double* b, double* c) {
  using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const RowMat> lhs(a, rows, inner), rhs(b, inner, cols);
  Eigen::Map<RowMat> out(c, rows, cols);
  out.noalias() = lhs * rhs;
}
