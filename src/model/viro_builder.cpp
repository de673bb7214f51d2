#include "model/viro_builder.h"

#include "model/model_document.h"

#include <optional>
#include <utility>

#include "model/column_statistics.h"
#include "model/plain_arrays.h"
#include "model/residual_statistics.h"
#include "module/module_state.h"
#include "module/unpack.h"

namespace viro::model {
namespace {

using module::global;

struct Scaled {
  py::object mm, nn, maxdata, mindata, mdata;
  // The sample matrix as plain float64 values when the scaling read it natively (and
  // wrote maxdata and mindata).
  std::optional<MatrixView> sample;
};

// mdata = (2 * x - (max + min)) / (max - min), the per-column vectors spread over the
// whole matrix by adding a zero matrix of its shape.
py::object scaled_with_numpy(py::handle training_sample, const Scaled& s) {
  py::object zeros = global("np").attr("zeros")(py::make_tuple(s.mm, s.nn));
  return (py::int_(2) * training_sample - (s.maxdata + s.mindata + zeros)) /
         (s.maxdata - s.mindata + zeros);
}

// Column ranges and scaling of every column into [-1, 1]. Natively when the sample is
// plain (numpy's values exactly); numpy redoes the scaling when it would have to report
// a floating-point event (a constant column, an overflow).
Scaled scale_columns(module::CallFrame& frame, py::handle training_sample, bool native) {
  Scaled s;
  frame.at(38);
  auto shape = module::unpack(training_sample.attr("shape"), 2);
  s.mm = shape[0];
  s.nn = shape[1];
  if (native) s.sample = plain_matrix(training_sample, ArrayKind::kArray);
  if (s.sample) {
    const MatrixView& x = *s.sample;
    frame.at(39);
    py::array_t<double> maxdata = new_array(x.cols);
    frame.at(40);
    py::array_t<double> mindata = new_array(x.cols);
    frame.at(41);
    py::array_t<double> mdata = new_array(x.rows, x.cols);
    bool clean;
    {
      py::gil_scoped_release unlocked;
      column_ranges(x, maxdata.mutable_data(), mindata.mutable_data());
      clean = scale_columns(x, maxdata.data(), mindata.data(), output(mdata));
    }
    s.maxdata = std::move(maxdata);
    s.mindata = std::move(mindata);
    s.mdata = clean ? py::object(std::move(mdata)) : scaled_with_numpy(training_sample, s);
    return s;
  }
  py::object np = global("np");
  frame.at(39);
  s.maxdata = np.attr("max")(training_sample, py::arg("axis") = 0);
  frame.at(40);
  s.mindata = np.attr("min")(training_sample, py::arg("axis") = 0);
  frame.at(41);
  s.mdata = scaled_with_numpy(training_sample, s);
  return s;
}

// The normalised reconstruction as the native steps can read it: a plain C-ordered
// ndarray of the sample matrix's shape.
std::optional<MatrixView> plain_reconstruction(const std::optional<MatrixView>& sample,
                                               py::handle recon) {
  if (!sample) return std::nullopt;
  auto view = plain_matrix(recon, ArrayKind::kArray, /*row_major_only=*/true);
  if (!view || view->rows != sample->rows || view->cols != sample->cols) return std::nullopt;
  return view;
}

// r2 = 1 - S_res / S_alt per column: S_res the squared error of the reconstruction,
// S_alt the squared distance of the reconstruction from the column averages of mdata.
py::object fit_measure(module::CallFrame& frame, const Scaled& s, py::handle recon,
                       const std::optional<MatrixView>& plain_recon) {
  frame.at(50);
  if (plain_recon) {
    if (auto mdata = plain_matrix(s.mdata, ArrayKind::kArray)) {
      py::array_t<double> r2 = new_array(mdata->cols);
      bool clean;
      {
        py::gil_scoped_release unlocked;
        clean = fit_measure(*mdata, *plain_recon, r2.mutable_data());
      }
      if (clean) return std::move(r2);
    }
  }
  py::object np = global("np");
  py::object residual_sum = np.attr("sum")(np.attr("power")(s.mdata - recon, 2),
                                           py::arg("axis") = 0);
  py::object averages = np.attr("tile")(np.attr("average")(s.mdata, py::arg("axis") = 0),
                                        py::make_tuple(s.mm, 1));
  py::object spread_sum = np.attr("sum")(np.attr("power")(averages - recon, 2),
                                         py::arg("axis") = 0);
  return py::int_(1) - residual_sum / spread_sum;
}

// The reconstruction back in engineering units, (r * (max - min) + max + min) / 2, as
// a numpy matrix. `plain` tells whether the native step wrote it.
py::object to_engineering_units(module::CallFrame& frame, const Scaled& s, py::handle recon,
                                const std::optional<MatrixView>& plain_recon, bool& plain) {
  plain = false;
  py::object np = global("np");
  frame.at(51);
  // With a plain reconstruction, the scaling wrote maxdata and mindata natively.
  if (plain_recon) {
    py::array_t<double> restored = new_array(plain_recon->rows, plain_recon->cols);
    const auto* maximum =
        static_cast<const double*>(py::reinterpret_borrow<py::array>(s.maxdata).data());
    const auto* minimum =
        static_cast<const double*>(py::reinterpret_borrow<py::array>(s.mindata).data());
    bool clean;
    {
      py::gil_scoped_release unlocked;
      clean = to_engineering_units(*plain_recon, maximum, minimum, output(restored));
    }
    if (clean) {
      frame.at(53);
      plain = true;
      return global("np").attr("matrix")(restored);
    }
  }
  py::object range = s.maxdata - s.mindata + np.attr("zeros")(py::make_tuple(s.mm, s.nn));
  frame.at(52);
  py::object offset = s.maxdata + s.mindata + np.attr("zeros")(py::make_tuple(s.mm, s.nn));
  frame.at(53);
  py::object restored = (np.attr("multiply")(recon, range) + offset) / py::int_(2);
  return global("np").attr("matrix")(restored);
}

}  // namespace

py::object viro(module::CallFrame& frame, const module::Arguments& args) {
  const py::object& training_sample = args[0];
  const py::object& num_epochs = args[2];

  const bool native = numpy_is_unchanged();
  Scaled s = scale_columns(frame, training_sample, native);
  frame.at(42);
  py::object nodes = global("np").attr("array")(args[1]).attr("astype")(global("np").attr("int64"));

  const py::handle shown[] = {s.mm, s.nn, num_epochs, nodes};
  int line = 43;
  for (py::handle value : shown) {
    frame.at(line++);
    module::print_value(py::type::handle_of(value));
  }
  frame.at(47);
  module::print_value(py::type::handle_of(nodes[py::int_(0)]));

  frame.at(48);
  py::object trained = global("cur_viro")(s.mm, s.nn, num_epochs, nodes, s.mdata);
  auto result = module::unpack(trained, 8);
  TrainedNetwork network;
  network.count = result[0];
  network.v1 = result[3];
  network.v2 = result[4];
  network.w1 = result[5];
  network.w2 = result[6];
  network.sigma = result[7];
  network.maxdata = s.maxdata;
  network.mindata = s.mindata;

  frame.at(49);
  py::object recon = global("VIRO_Fit").attr("VIRO_Fit")(s.mdata, network.v1, network.v2,
                                                           network.w1, network.w2);
  // The kernel and the reconstruction are the host's to substitute, and may have
  // written into the arrays they were given: the values are checked again.
  std::optional<MatrixView> sample;
  if (s.sample) sample = plain_matrix(training_sample, ArrayKind::kArray);
  const std::optional<MatrixView> plain_recon = plain_reconstruction(sample, recon);
  network.r2 = fit_measure(frame, s, recon, plain_recon);
  bool restored_plain;
  py::object restored = to_engineering_units(frame, s, recon, plain_recon, restored_plain);

  ResidualStatistics stats = residual_statistics(frame, training_sample, sample, restored,
                                                 restored_plain, s.maxdata, s.mindata);
  return model_document(frame, stats, network);
}

}  // namespace viro::model
