// The extension module VIRO_Train: its entry point and the table of its callables.
//
// The interpreter calls PyInit_VIRO_Train once per process. It creates the module and
// runs the load sequence: the imports the callables rely on, the class Model, and the
// function objects VIRO, cur_viro, isnumber and clearmain, each marked with the line
// its failures report.
#ifndef VIRO_MODULE_VIRO_MODULE_H_
#define VIRO_MODULE_VIRO_MODULE_H_

#include "module/native_function.h"

namespace viro::module {

// First lines of the callables: binding errors of VIRO and cur_viro report them.
inline constexpr int kModelInitFirstLine = 28;
inline constexpr int kViroFirstLine = 37;
inline constexpr int kCurViroFirstLine = 115;
inline constexpr int kIsnumberFirstLine = 179;
inline constexpr int kClearmainFirstLine = 189;

const CallableDefinition& model_init_callable();
const CallableDefinition& viro_callable();
const CallableDefinition& cur_viro_callable();
const CallableDefinition& isnumber_callable();
const CallableDefinition& clearmain_callable();

}  // namespace viro::module

extern "C" PYBIND11_EXPORT PyObject* PyInit_VIRO_Train();

#endif  // VIRO_MODULE_VIRO_MODULE_H_
