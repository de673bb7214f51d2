#include "companion/run_callables.h"

#include <memory>
#include <stdexcept>

#include "module/callables.h"
#include "runtime/module_state.h"
#include "runtime/native_function.h"

namespace viro::companion {

py::dict callables_over(py::dict namespace_) {
  if (!runtime::function_type_registered()) {
    throw std::runtime_error(
        "VIRO_Train is not loaded, or was not built with this viro._training: import "
        "the VIRO_Train of the same build first");
  }
  auto state = std::make_shared<runtime::ModuleState>(
      namespace_, py::reinterpret_borrow<py::module_>(PyImport_AddModule("builtins")));
  state->fix_builtins();
  state->keep_print(state->global("print"));
  py::dict made;
  const runtime::CallableDefinition* definitions[] = {
      &module::viro_callable(), &module::cur_viro_callable(), &module::isnumber_callable(),
      &module::clearmain_callable()};
  for (const runtime::CallableDefinition* definition : definitions) {
    made[definition->name] = runtime::make_function(*definition, state);
  }
  return made;
}

}  // namespace viro::companion
