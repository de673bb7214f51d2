"""Companion package of the VIRO_Train extension module: the example host modules a
host application supplies beside the module, the cleaning service and history store,
training, and the model file (``viro.load_model``).

Subpackages, each one subsystem, importing only those below it:
``cli`` -> ``training``, ``monitoring``, ``service`` -> ``cleaning``, ``history``;
``errors`` and ``atomic`` serve them all.

The compiled companion ``viro._training`` is installed into this package; a build tree
that holds it as ``python/viro/`` (a sanitizer build, say) joins the package when its
``python`` folder is on the path."""
import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)

__all__ = ["load_model"]


def __getattr__(name):
    """``viro.load_model``, imported when first asked for: every ``viro`` command
    imports this package, and most need neither numpy nor the scoring code."""
    if name == "load_model":
        from viro.monitoring.model import load_model
        return load_model
    raise AttributeError("module 'viro' has no attribute %r" % name)
