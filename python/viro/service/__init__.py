"""The cleaning service: a WSGI application that answers the trainer's query for
cleaned samples from a plant history store.

Modules, one idea each:

- ``query``: the five query parameters, decoded, parsed and checked.
- ``clean``: a query's cleaned series: missing rows, dead-zone runs, constraint filter.
- ``answer``: the JSON text of an answer with cleaned series.
- ``app``: the WSGI application.
- ``settings``: the service's settings.
- ``server``: running the application under waitress, in the foreground or embedded
  on a free loopback port.
"""
PATH = "/quorwebapi/quortime/GetCleaningData"
