"""The plant's history: its time texts, the SQLite history store, the import of plant
CSV exports and the demo plant's history.

- ``times``: the plant's time texts "YYYY-MM-DD HH:MM:SS".
- ``store``: the SQLite history store (points and their timestamped values).
- ``csvimport``: import of plant CSV exports (long and wide layouts) into the store.
- ``demo``: the demo plant's history.
"""
