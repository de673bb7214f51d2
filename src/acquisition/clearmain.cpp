#include "acquisition/clearmain.h"

#include "acquisition/cleaning_query.h"
#include "acquisition/oversampling.h"
#include "acquisition/training_request.h"
#include "module/handled_exception.h"
#include "module/module_state.h"
#include "module/viro_module.h"

namespace viro::acquisition {
namespace {

using module::global;

// From the request to the final document.
py::object run_training(module::CallFrame& frame, py::handle info) {
  TrainingRequest request = read_training_request(frame, info);
  QueryParameters parameters = build_query_parameters(frame, request);
  py::object url = query_url(frame, request, parameters);
  py::object content = fetch_answer(frame, url);
  py::object data = sample_matrix(frame, content);
  data = oversampled(frame, info, request, std::move(data));

  frame.at(256);
  py::object nodes = info[py::str("layer")];
  frame.at(257);
  py::object num_epochs = request.train_data[py::str("interval")];
  frame.at(258);
  py::object result = global("VIRO")(data, nodes, num_epochs);
  frame.at(259);
  result = result.attr("replace")("NaN", "-1");
  frame.at(260);
  result = global("json").attr("loads")(result);
  frame.at(261);
  result[py::str("BeforeCleanSamNum")] = content[py::str("BeforeCleanSamNum")];
  frame.at(262);
  result[py::str("AfterCleanSamNum")] = content[py::str("AfterCleanSamNum")];
  frame.at(263);
  result[py::str("CleanOrNot")] = py::bool_(true);
  frame.at(264);
  return global("json").attr("dumps")(result);
}

// [{"CleanOrNot": false, "msg": <traceback text>}], non-ASCII characters as they are.
py::object error_document(module::CallFrame& frame, py::handle message) {
  frame.at(267);
  py::dict error;
  error["CleanOrNot"] = py::bool_(false);
  error["msg"] = message;
  py::list document;
  document.append(error);
  frame.at(268);
  return global("json").attr("dumps")(document, py::arg("ensure_ascii") = false);
}

}  // namespace

py::object clearmain(module::CallFrame& frame, const module::Arguments& args) {
  py::object message;
  try {
    return run_training(frame, args[0]);
  } catch (...) {
    const int failed_at = frame.line();
    frame.at(265);
    message = module::exception_traceback_text(module::clearmain_callable(), failed_at);
  }
  frame.at(266);
  return error_document(frame, message);
}

}  // namespace viro::acquisition
