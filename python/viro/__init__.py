"""Companion package of the VIRO_Train extension module: the example host modules a
host application supplies beside the module."""
