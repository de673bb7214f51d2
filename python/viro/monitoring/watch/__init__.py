"""`viro watch`: models scoring the history store's new rows as they arrive, their
alarm episodes, and the events those raise, delivered to notify URLs and commands.

- ``rows``: the new final rows of a model's grid, scored as one `viro score` would;
- ``episodes``: findings held over rows, opened and closed, with stable ids;
- ``state``: the watcher's tables in the store, and the current state as JSON
  (``state.current``), acknowledgements (``state.acknowledge``);
- ``outbox`` and ``delivery``: events waiting for their targets, and the targets;
- ``lease``: one watcher per model and store;
- ``cycle``: the Watcher, one cycle and one round of deliveries.

A page or another reader on a thread of its own opens its own connection
(``state.connect(STORE)``) and asks ``state.current`` / ``state.acknowledge`` there:
the watcher's writes are transactions, so a reader sees each cycle whole.
"""
