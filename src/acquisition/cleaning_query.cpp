#include "acquisition/cleaning_query.h"

#include <chrono>

#include "module/module_state.h"
#include "module/unpack.h"

namespace viro::acquisition {
namespace {

using module::global;

constexpr const char kQueryTemplate[] =
    "/quorwebapi/quortime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s"
    "&Constraint=%s&SamplingPeriod=%s&DCount=%d";

// Every byte of the UTF-8 form other than A-Z a-z 0-9 - . _ ~ written as %XX.
py::object percent_encoded(py::handle text) {
  static auto* quote = new py::object(py::module_::import("urllib.parse").attr("quote"));
  return (*quote)(text, py::arg("safe") = "");
}

struct Timeouts {
  double connect;
  double read;
};

Timeouts query_timeouts() {
  py::object configured = py::getattr(global("config"), "_CLEAN_TIMEOUT", py::none());
  if (configured.is_none()) return {kConnectTimeoutSeconds, kReadTimeoutSeconds};
  if (PyTuple_Check(configured.ptr()) || PyList_Check(configured.ptr())) {
    auto both = module::unpack(configured, 2);
    return {py::float_(both[0]).cast<double>(), py::float_(both[1]).cast<double>()};
  }
  const double seconds = py::float_(configured).cast<double>();
  return {seconds, seconds};
}

using Clock = std::chrono::steady_clock;

Clock::time_point after_seconds(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

// The body, read as it arrives; a body still arriving at the deadline is a timeout,
// however steadily its bytes trickle in.
py::object read_body(py::handle response, Clock::time_point deadline) {
  py::object read_some = response.attr("raw").attr("read1");
  py::list chunks;
  while (true) {
    py::bytes chunk = read_some(65536, py::arg("decode_content") = true);
    if (py::len(chunk) == 0) break;
    chunks.append(chunk);
    if (Clock::now() > deadline) {
      py::object timeout = global("requests").attr("exceptions").attr("ReadTimeout");
      PyErr_SetString(timeout.ptr(), "the cleaning service did not finish its answer in time");
      throw py::error_already_set();
    }
  }
  return py::bytes("").attr("join")(chunks);
}

py::object decoded(py::handle response, py::handle body) {
  py::object encoding = response.attr("encoding");
  if (encoding.is_none()) return py::reinterpret_borrow<py::object>(body);
  try {
    return body.attr("decode")(encoding, "replace");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_LookupError)) throw;
    return py::reinterpret_borrow<py::object>(body);
  }
}

}  // namespace

QueryParameters build_query_parameters(module::CallFrame& frame, const TrainingRequest& request) {
  QueryParameters parameters;
  long count = 0;
  frame.at(209);
  py::object constraint = py::str("");
  frame.at(210);
  const std::size_t points = py::len(request.points);
  for (std::size_t i = 0; i < points; ++i) {
    py::int_ index(i);
    frame.at(211);
    py::dict item;
    frame.at(212);
    item["ItemName"] = request.points[index];
    frame.at(213);
    item["ClearDeadZone"] = py::object(request.dead[index]).equal(py::str("1")) ? "true" : "false";
    frame.at(217);
    if (py::object(request.limit[index]).equal(py::str("1"))) {
      frame.at(218);
      py::object limits = request.uplower[index].attr("split")(",");
      frame.at(219);
      if (py::bool_(global("isnumber")(limits))) {
        frame.at(220);
        ++count;
        frame.at(221);
        py::object point = request.points[index];
        py::object term = py::str("[") + point + py::str("]>") + limits[py::int_(0)] +
                          py::str(" and [") + point + py::str("]<") + limits[py::int_(1)] +
                          py::str(" and ");
        constraint = constraint + term;
      }
    }
    frame.at(222);
    parameters.items_info.append(item);
    frame.at(210);
  }
  frame.at(223);
  if (count != 0) {
    frame.at(224);
    constraint = constraint[py::slice(py::none(), py::int_(-4), py::none())];
  } else {
    frame.at(226);
    constraint = py::str("1==1");
  }
  frame.at(227);
  constraint = constraint + py::str(" and (") + request.condition + py::str(")");
  frame.at(228);
  parameters.constraint = constraint.attr("replace")("\n", " ");

  frame.at(230);
  for (py::handle period : request.times) {
    frame.at(231);
    py::object pieces = period.attr("split")(",");
    frame.at(232);
    py::dict span;
    span["StartingTime"] = pieces[py::int_(0)];
    span["TerminalTime"] = pieces[py::int_(1)];
    frame.at(233);
    parameters.sampling_time_periods.append(span);
    frame.at(230);
  }
  return parameters;
}

py::object query_url(module::CallFrame& frame, const TrainingRequest& request,
                     const QueryParameters& parameters) {
  frame.at(235);
  py::object address = py::str(global("config").attr("_CLEAN_IP"));
  py::tuple values = py::make_tuple(
      percent_encoded(py::str(py::handle(parameters.items_info))),
      percent_encoded(py::str(py::handle(parameters.sampling_time_periods))),
      percent_encoded(parameters.constraint), percent_encoded(py::str(request.interval)),
      percent_encoded(py::str(py::int_(request.dcount))));
  // The five values are texts by now; DCount's %d takes its decimal digits.
  py::object query = py::str(kQueryTemplate).attr("replace")("%d", "%s");
  return py::str("http://") + address + query.attr("__mod__")(values);
}

py::object fetch_answer(module::CallFrame& frame, py::handle url) {
  frame.at(236);
  const Timeouts timeouts = query_timeouts();
  const Clock::time_point deadline = after_seconds(timeouts.connect + timeouts.read);
  py::object response = global("requests").attr("get")(
      url, py::arg("timeout") = py::make_tuple(timeouts.connect, timeouts.read),
      py::arg("stream") = true);
  py::object body;
  try {
    body = read_body(response, deadline);
  } catch (...) {
    try {
      response.attr("close")();
    } catch (py::error_already_set&) {
      // The read failure is the one to report.
    }
    throw;
  }
  response.attr("close")();
  frame.at(237);
  return global("json").attr("loads")(decoded(response, body));
}

py::object sample_matrix(module::CallFrame& frame, py::handle content) {
  frame.at(238);
  py::list series;
  for (py::handle entry : content[py::str("ClearData")]) series.append(entry);
  return global("np").attr("array")(series).attr("T");
}

}  // namespace viro::acquisition
