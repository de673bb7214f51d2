"""Training models with VIRO_Train as viro hosts it.

- ``checks``: the checks of a request before it trains, and of its cleaned samples.
- ``trainer``: one training run of a request.
- ``fleet``: many requests at once on threads or a Dask cluster, the ledger.
- ``progress``: the live display of runs.
"""
