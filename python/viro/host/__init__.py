"""The example host application's own modules: ``config``, ``smote`` and ``VIRO_Fit``.

VIRO_Train imports them as top-level modules. They are kept in this folder, not at the
top of site-packages, so that their names (``config`` above all) shadow nothing on a
user's machine: a host puts this folder on ``sys.path`` before it imports VIRO_Train,
as its own folder would be::

    import sys, viro.host
    sys.path.insert(0, viro.host.FOLDER)
    import VIRO_Train
"""
import os

FOLDER = os.path.dirname(os.path.abspath(__file__))
