"""From stored values to a grid of samples, in numpy and without HTTP.

- ``grid``: the grid of instants, interpolation of stored values on it, stuck runs.
- ``constraint``: the parser and vectorised evaluator of the condition grammar.
- ``settings``: the gap limit and the largest grid one read may ask for.
"""
