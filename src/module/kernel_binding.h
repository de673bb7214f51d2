// cur_viro(mm, nn, num_epochs, Nodes, mdata): the Python face of the training kernel.
#ifndef VIRO_MODULE_KERNEL_BINDING_H_
#define VIRO_MODULE_KERNEL_BINDING_H_

#include "module/native_function.h"

namespace viro::module {

// Draws the initial weights from numpy's global generator (v1, w1, v2, w2), trains on
// a private copy of the first mm rows of mdata with the interpreter lock released, and
// returns (count, spe, o, v1, v2, w1, w2, sigma). Arguments are checked the way the
// numpy operations on them would check them, with numpy's own errors.
pybind11::object cur_viro(CallFrame& frame, const Arguments& args);

}  // namespace viro::module

#endif  // VIRO_MODULE_KERNEL_BINDING_H_
