// viro._training: VIRO_Train's callables built over a training run's own namespace, a
// watched call that adds no traceback frame, and the kernel's progress record, which
// any thread can read and through which it can stop the training. The bodies, their
// bindings and their results are the module's own; only the record is added (see
// training/monitor_scope.h).
//
//   callables = callables_over(namespace)     # VIRO, cur_viro, isnumber, clearmain
//   namespace.update(callables)               # each looks its names up in namespace
//   progress = Progress()
//   with progress:                            # this thread's trainings publish to it
//       namespace["clearmain"](request)
//   progress.read()   # (epochs finished, last epoch's error, its change) from any thread
//   progress.stop()   # the training raises KeyboardInterrupt after its epoch
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>

#include "companion/observed_call.h"
#include "companion/run_callables.h"
#include "kernel/training_monitor.h"
#include "training/monitor_scope.h"

namespace py = pybind11;

namespace {

using viro::kernel::TrainingMonitor;

class Progress {
 public:
  py::tuple read() const {
    const auto found = monitor_.read();
    py::object change = std::isnan(found.change) ? py::object(py::none())
                                                 : py::object(py::float_(found.change));
    if (found.epochs == 0) return py::make_tuple(0, py::none(), py::none());
    return py::make_tuple(found.epochs, found.error, change);
  }

  void stop() { monitor_.request_stop(); }

  void enter() {
    if (scope_) throw py::value_error("this progress record is already watching a thread");
    scope_ = std::make_unique<viro::training::MonitorScope>(&monitor_);
  }

  void exit() { scope_.reset(); }

 private:
  TrainingMonitor monitor_;
  std::unique_ptr<viro::training::MonitorScope> scope_;
};

}  // namespace

PYBIND11_MODULE(_training, m) {
  m.doc() = "VIRO_Train's callables over a training run's own namespace, with a progress "
            "record (viro's companion).";
  py::class_<Progress>(m, "Progress",
                       "The progress of the trainings of the thread that entered it.")
      .def(py::init<>())
      .def("read", &Progress::read,
           "(epochs finished, the last one's mean error, its change from the epoch "
           "before); (0, None, None) before the first epoch ends")
      .def("stop", &Progress::stop, "asks the training to stop after its epoch")
      .def("__enter__", [](Progress& self) { self.enter(); return &self; },
           py::return_value_policy::reference)
      .def("__exit__", [](Progress& self, const py::args&) { self.exit(); });
  py::class_<viro::companion::ObservedCall>(
      m, "Observed",
      "Observed(function, *, before=None, after=None, again_if=None): calls "
      "before(*args, **kwargs), then function(*args, **kwargs), then after(result), and "
      "returns the result; when function raises and again_if(exception) is true, all of it "
      "once more. Tracebacks through it are the function's own.")
      .def(py::init<py::object, py::object, py::object, py::object>(), py::arg("function"),
           py::kw_only(), py::arg("before") = py::none(), py::arg("after") = py::none(),
           py::arg("again_if") = py::none())
      .def("__call__", &viro::companion::ObservedCall::call);
  m.def("callables_over", &viro::companion::callables_over, py::arg("namespace"),
        "{name: function}: VIRO, cur_viro, isnumber and clearmain as VIRO_Train has them, "
        "of its function type, looking their names up in `namespace` (a dict), printing "
        "through the print it holds now; VIRO_Train must be loaded");
}
