// What a callable's own exception handler sees: the exception marked with the
// callable's entry and made the exception being handled, so that traceback.format_exc()
// reports it as a Python except clause would.
#ifndef VIRO_MODULE_HANDLED_EXCEPTION_H_
#define VIRO_MODULE_HANDLED_EXCEPTION_H_

#include "module/native_function.h"

namespace viro::module {

// Call only inside a catch block of a body. When the exception derives from Exception
// it is marked with the entry of `definition` at `line` and the text of
// traceback.format_exc() taken while it is being handled is returned; the exception is
// then done with. Any other exception (KeyboardInterrupt, SystemExit, ...) is handed
// on unchanged.
py::object exception_traceback_text(const CallableDefinition& definition, int line);

}  // namespace viro::module

#endif  // VIRO_MODULE_HANDLED_EXCEPTION_H_
