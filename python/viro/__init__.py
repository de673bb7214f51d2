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

# after __path__ is complete, so that a build tree's part of the package is found too
from viro.monitoring.model import load_model  # noqa: E402

__all__ = ["load_model"]
