"""The plant's history: its time texts and time base, the SQLite history store, the
import of plant CSV exports, the points' units and descriptions, and the demo plant's
history.

- ``times``: time texts ("YYYY-MM-DD HH:MM:SS" and the forms of plant exports) and zones.
- ``clock``: a store's time base, and how the commands read and show its times.
- ``store``: the SQLite history store (points, their timestamped values, units and
  descriptions, the time base).
- ``names``: point names: control characters refused and escaped, the nearest names.
- ``numbers``: the numbers of plant exports (decimal point or comma).
- ``textfile``: exports opened as text (encodings, byte-order marks, non-text refused).
- ``csvimport``: import of plant CSV exports (long and wide layouts) into the store.
- ``pointinfo``: units and descriptions read from a points file.
- ``demo``: the demo plant's history.
- ``nodemap``: the map of an OPC UA server's nodes to points.
- ``follow``: a plant's OPC UA server followed into the store by subscription.
- ``demo_server``: a stand-in OPC UA server replaying the demo's monitoring stretch.
"""
