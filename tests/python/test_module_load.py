"""The load sequence: what the module binds, in which order, and how a failing step is
reported."""
import inspect
import textwrap

import pytest

from helpers import LINES, run_python

NAMESPACE = ["__builtins__", "plt", "jit", "time", "np", "traceback", "smote", "config",
             "json", "sys", "requests", "datetime", "jenkspy", "xlrd", "VIRO_Fit", "Model",
             "VIRO", "cur_viro", "isnumber", "clearmain", "__test__"]


def test_namespace_holds_the_bound_names_in_load_order(viro):
    # In a fresh interpreter: other tests rebind module attributes, which moves them.
    result = run_python("import VIRO_Train; print(list(vars(VIRO_Train)))")
    names = [name for name in eval(result.stdout) if name in NAMESPACE]
    assert names == NAMESPACE
    import builtins, json, numba, numpy, smote, VIRO_Fit
    import matplotlib.pyplot

    assert viro.__builtins__ is builtins
    assert viro.plt is matplotlib.pyplot
    assert viro.jit is numba.jit
    assert viro.np is numpy and viro.json is json and viro.VIRO_Fit is VIRO_Fit
    assert viro.smote is smote.smote
    assert viro.__test__ == {}


def test_module_docstring_and_name(viro):
    assert viro.__name__ == "VIRO_Train"
    lines = viro.__doc__.split("\n")
    assert viro.__doc__.startswith("\n") and viro.__doc__.endswith("\n")
    assert lines[1:3] == ["Created on 2021-5-3", "PCA source code"]
    assert len(lines) == 5 and lines[3]


def test_model_class_shape(viro):
    Model = viro.Model
    assert Model.__bases__ == (object,)
    assert type(Model) is type
    assert Model.__module__ == "VIRO_Train" and Model.__qualname__ == "Model"
    assert Model.__doc__ is None
    # The class keeps __qualname__ apart from its dict.
    assert list(vars(Model))[:2] == ["__module__", "__init__"]


VIRO_DOC = ("\n    VIRO建模\n    :param training_Sample: numpy的ndarray格式\n"
            "    :param Nodes: [6,3,6] 三个隐层\n    :param num_epochs: 迭代次数iteration\n"
            "    :return:应返回model(内含v1,w1,v2,w2,sigma,maxdata,mindata)\n    ")


@pytest.mark.parametrize("path, name, qualname, params, doc", [
    ("Model.__init__", "__init__", "Model.__init__", ["self"], None),
    ("VIRO", "VIRO", "VIRO", ["training_Sample", "Nodes", "num_epochs"], VIRO_DOC),
    ("cur_viro", "cur_viro", "cur_viro", ["mm", "nn", "num_epochs", "Nodes", "mdata"], None),
    ("isnumber", "isnumber", "isnumber", ["limits"], None),
    ("clearmain", "clearmain", "clearmain", ["info"], None),
])
def test_function_objects_look_like_functions(viro, path, name, qualname, params, doc):
    obj = viro
    for part in path.split("."):
        obj = getattr(obj, part)
    assert obj.__name__ == name and obj.__qualname__ == qualname
    assert obj.__module__ == "VIRO_Train"
    assert obj.__doc__ == doc
    code = obj.__code__
    assert code.co_argcount == len(params)
    assert list(code.co_varnames[:code.co_argcount]) == params
    assert code.co_firstlineno == LINES[qualname]["definition"]
    assert code.co_filename.startswith("VIRO_Train.")
    assert obj.__globals__ is vars(viro)
    assert obj.__defaults__ is None and obj.__kwdefaults__ is None and obj.__closure__ is None
    signature = inspect.signature(obj)
    assert list(signature.parameters) == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty
               for p in signature.parameters.values())


def test_cur_viro_is_the_native_kernel_and_model_init_binds_as_a_method(viro):
    assert type(viro.cur_viro) is type(viro.VIRO)
    assert inspect.signature(viro.Model) == inspect.Signature()
    instance = viro.Model()
    bound = instance.__init__
    assert bound.__self__ is instance and bound.__func__ is viro.Model.__init__
    assert viro.Model.__dict__["__init__"] is viro.Model.__init__


def load_failure(setup, extra_path=()):
    code = textwrap.dedent(setup) + textwrap.dedent("""
        import sys, traceback
        try:
            import VIRO_Train
        except BaseException:
            traceback.print_exc(file=sys.stdout)
            print("IN-MODULES", "VIRO_Train" in sys.modules)
        else:
            print("LOADED")
    """)
    result = run_python(code, extra_path)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("blocked, statement", [
    ("matplotlib.pyplot", "pyplot"), ("numba", "jit"), ("smote", "smote"),
    ("config", "config"), ("requests", "requests"), ("jenkspy", "jenkspy"),
    ("xlrd", "xlrd"), ("VIRO_Fit", "VIRO_Fit"),
])
def test_a_missing_import_fails_the_load_at_its_line(blocked, statement):
    out = load_failure(f"import sys; sys.modules[{blocked!r}] = None")
    assert f'line {LINES["init VIRO_Train"][statement]}, in init VIRO_Train' in out
    assert f"ModuleNotFoundError: import of {blocked} halted; None in sys.modules" in out
    assert out.rstrip().endswith("IN-MODULES False")


@pytest.mark.parametrize("module, source, message, statement", [
    ("smote", "x = 1\n", "ImportError: cannot import name smote", "smote"),
    ("numba", "x = 1\n", "ImportError: cannot import name jit", "jit"),
    ("numba", "def jit(**kw):\n    raise RuntimeError('no compiler')\n",
     "RuntimeError: no compiler", "jit_decorator"),
])
def test_a_broken_component_fails_the_load(tmp_path, module, source, message, statement):
    (tmp_path / f"{module}.py").write_text(source)
    out = load_failure("", [str(tmp_path)])
    assert out.splitlines()[-2] == message
    assert f'line {LINES["init VIRO_Train"][statement]}, in init VIRO_Train' in out


def test_jit_is_asked_for_a_caching_nopython_decorator(tmp_path):
    (tmp_path / "numba.py").write_text(textwrap.dedent("""
        calls = []
        def jit(*args, **kwargs):
            calls.append((args, kwargs))
            return lambda f: f
    """))
    code = "import VIRO_Train, numba; print(numba.calls)"
    result = run_python(code, [str(tmp_path)])
    assert result.stdout.strip() == "[((), {'nopython': True, 'cache': True})]", result.stderr


def test_a_sibling_importing_the_module_during_the_load_sees_it_partly_loaded(tmp_path):
    (tmp_path / "VIRO_Fit.py").write_text(textwrap.dedent("""
        import VIRO_Train
        seen = [n for n in vars(VIRO_Train) if not n.startswith('__')]
    """))
    result = run_python("import VIRO_Train, VIRO_Fit; print(VIRO_Fit.seen)", [str(tmp_path)])
    assert result.returncode == 0, result.stderr
    assert eval(result.stdout) == ["plt", "jit", "time", "np", "traceback", "smote", "config",
                                   "json", "sys", "requests", "datetime", "jenkspy", "xlrd"]


def test_no_warning_on_the_interpreter_it_was_built_for():
    result = run_python("import VIRO_Train", env={"PYTHONWARNINGS": "error"})
    assert result.returncode == 0, result.stderr
