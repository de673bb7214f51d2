#include "runtime/native_function.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/error_translation.h"
#include "runtime/traceback_entry.h"

namespace viro::runtime {
namespace {

std::string traceback_name(const CallableDefinition& definition) {
  return std::string("VIRO_Train.") + definition.qualname;
}

[[noreturn]] void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

// A code object with the callable's parameters, names, file and first line, so that
// signature introspection and debuggers see the function as declared.
py::object make_code(const CallableDefinition& definition) {
  std::string source = std::string("def ") + definition.name + "(";
  for (std::size_t i = 0; i < definition.parameters.size(); ++i) {
    if (i > 0) source += ", ";
    source += definition.parameters[i];
  }
  source += "): pass\n";
  py::object compile = py::module_::import("builtins").attr("compile");
  py::object module_code = compile(source, kSourceFileName, "exec");
  py::object code;
  for (py::handle constant : module_code.attr("co_consts")) {
    if (PyCode_Check(constant.ptr())) {
      code = py::reinterpret_borrow<py::object>(constant);
      break;
    }
  }
  py::dict changes;
  changes["co_name"] = definition.name;
  changes["co_filename"] = kSourceFileName;
  changes["co_firstlineno"] = definition.first_line;
  if (py::hasattr(code, "co_qualname")) changes["co_qualname"] = definition.qualname;
  return code.attr("replace")(**changes);
}

}  // namespace

// Named outside the anonymous namespace: pybind11 finds a registered type by its C++
// name, so an extension built from these sources (viro's companion) that makes
// functions once VIRO_Train has registered the type makes them of the module's type.
class NativeFunction {
 public:
  NativeFunction(const CallableDefinition& definition, std::shared_ptr<ModuleState> state)
      : definition_(&definition),
        state_(std::move(state)),
        traceback_name_(traceback_name(definition)),
        code_(make_code(definition)),
        globals_(state_->globals()) {}

  const CallableDefinition& definition() const { return *definition_; }
  py::object code() const { return code_; }
  py::dict module_globals() const { return globals_; }
  py::dict annotations() const { return annotations_; }

  py::object call(const py::tuple& args, const py::dict& kwargs) const {
    Arguments bound;
    if (definition_->binding == Binding::kSingleArgument) {
      bound = bind_single(args, kwargs);
    } else {
      try {
        bound = bind_named(args, kwargs);
      } catch (...) {
        fail_at(definition_->first_line);
      }
    }
    CallFrame frame(traceback_name_.c_str(), *state_, definition_->first_line);
    try {
      return definition_->body(frame, bound);
    } catch (...) {
      fail_at(frame.line());
    }
  }

 private:
  // Inside a catch block: makes the exception pending, marks it, and hands it on.
  [[noreturn]] void fail_at(int line) const {
    restore_as_python_error();
    add_traceback_entry(traceback_name_.c_str(), line, globals_);
    throw py::error_already_set();
  }

  Arguments bind_single(const py::tuple& args, const py::dict& kwargs) const {
    if (kwargs.size() != 0) {
      raise_type_error(std::string(definition_->name) + "() takes no keyword arguments");
    }
    if (args.size() != 1) {
      raise_type_error(std::string(definition_->name) + "() takes exactly one argument (" +
                       std::to_string(args.size()) + " given)");
    }
    return Arguments{args[0]};
  }

  [[noreturn]] void raise_count_error(std::size_t given) const {
    raise_type_error(std::string(definition_->name) + "() takes exactly " +
                     std::to_string(definition_->parameters.size()) + " positional arguments (" +
                     std::to_string(given) + " given)");
  }

  Arguments bind_named(const py::tuple& args, const py::dict& kwargs) const {
    const auto& names = definition_->parameters;
    const std::size_t given = args.size();
    if (given > names.size()) raise_count_error(given);
    Arguments bound;
    bound.reserve(names.size());
    for (std::size_t i = 0; i < given; ++i) bound.push_back(args[i]);
    for (std::size_t i = given; i < names.size(); ++i) {
      py::str key(names[i]);
      PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), key.ptr());
      if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_count_error(i);
      }
      bound.push_back(py::reinterpret_borrow<py::object>(value));
    }
    if (kwargs.size() == 0) return bound;
    for (auto item : kwargs) {
      if (!PyUnicode_Check(item.first.ptr())) {
        raise_type_error(std::string(definition_->name).substr(0, 200) +
                         "() keywords must be strings");
      }
      std::string key = item.first.cast<std::string>();
      std::size_t index = 0;
      while (index < names.size() && key != names[index]) ++index;
      if (index == names.size()) {
        raise_type_error(std::string(definition_->name) + "() got an unexpected keyword argument '" +
                         key + "'");
      }
      if (index < given) {
        raise_type_error(std::string(definition_->name) +
                         "() got multiple values for keyword argument '" + key + "'");
      }
    }
    return bound;
  }

  const CallableDefinition* definition_;
  std::shared_ptr<ModuleState> state_;
  std::string traceback_name_;
  py::object code_;
  py::dict globals_;
  py::dict annotations_;
};

namespace {

// tp_call of the function type.
PyObject* call_function(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    const auto& function = py::handle(self).cast<const NativeFunction&>();
    py::dict keywords = kwargs != nullptr ? py::reinterpret_borrow<py::dict>(kwargs) : py::dict();
    return function.call(py::reinterpret_borrow<py::tuple>(args), keywords).release().ptr();
  } catch (...) {
    restore_as_python_error();
    return nullptr;
  }
}

// tp_descr_get of the function type: found on a class through an instance, a function
// binds that instance as its first argument; found on the class, it is itself.
PyObject* bind_to_instance(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return py::handle(self).inc_ref().ptr();
  return PyMethod_New(self, instance);
}

}  // namespace

// Gives the type its call and descriptor slots before it is readied.
void set_function_slots(PyHeapTypeObject* heap_type) {
  heap_type->ht_type.tp_call = &call_function;
  heap_type->ht_type.tp_descr_get = &bind_to_instance;
}

bool function_type_registered() {
  return py::detail::get_type_info(typeid(NativeFunction)) != nullptr;
}

void register_function_type() {
  if (function_type_registered()) return;
  // The type is reachable through type(f) only; it is not a name of the module. A
  // throw-away module object named like the extension serves as its scope.
  py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("VIRO_Train"));
  if (!scope) throw py::error_already_set();
  py::class_<NativeFunction> type(scope, "native_function", py::dynamic_attr(),
                                  py::custom_type_setup(&set_function_slots));
  // Kept for the life of the process: pybind11 forgets a type once its object is gone.
  static auto* keep_alive = new py::object();
  *keep_alive = type;
  type.def("__repr__",
           [](py::object self) {
             const NativeFunction& function = self.cast<const NativeFunction&>();
             return py::str("<function {} at {}>")
                 .format(function.definition().qualname,
                         py::str("0x{:x}").format(reinterpret_cast<std::uintptr_t>(self.ptr())));
           })
      .def_property_readonly("__code__", &NativeFunction::code)
      .def_property_readonly("__globals__", &NativeFunction::module_globals)
      .def_property_readonly("__defaults__", [](const NativeFunction&) { return py::none(); })
      .def_property_readonly("__kwdefaults__", [](const NativeFunction&) { return py::none(); })
      .def_property_readonly("__closure__", [](const NativeFunction&) { return py::none(); })
      .def_property_readonly("__annotations__", &NativeFunction::annotations);
}

py::object make_function(const CallableDefinition& definition,
                         std::shared_ptr<ModuleState> state) {
  py::object function = py::cast(NativeFunction(definition, std::move(state)));
  // These live in the instance, writable as a plain function's are; a type cannot
  // carry descriptors under these names without renaming or redocumenting itself.
  py::dict attributes = function.attr("__dict__");
  attributes["__name__"] = definition.name;
  attributes["__qualname__"] = definition.qualname;
  attributes["__module__"] = "VIRO_Train";
  attributes["__doc__"] = definition.doc != nullptr ? py::object(py::str(definition.doc)) : py::object(py::none());
  return function;
}

}  // namespace viro::runtime
