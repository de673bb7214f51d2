"""Subcommand parsers that import only the command a command line chose.

Each subcommand's module imports what it runs on (``viro report`` matplotlib, ``viro
history follow`` asyncua, ``viro train`` the module and numba, ...), which takes from a
tenth of a second to a second. A command line names one subcommand, so only that one's
module is imported; the others are added by name alone, which is all argparse needs to
take a command line apart. A command line that names none (``viro --help``, a
mistyped name) gets every module's parser, so that help and errors list them all."""
import importlib


def add_parsers(subparsers, table, words, history):
    """Adds to ``subparsers`` the parsers of ``table`` (name -> the module whose
    ``add_to(subparsers, history, rest)`` adds it; a module may add several names). The
    command line's ``words`` at this level choose: a name of the table, that module
    alone; a parser already added to ``subparsers``, none; anything else, all of them.
    ``rest``: the words after the name, for a module that chooses among actions of its
    own the same way."""
    chosen = first_word(words)
    if chosen in table:
        modules = [table[chosen]]
    elif chosen in subparsers.choices:
        modules = []
    else:
        modules = list(dict.fromkeys(table.values()))
    for module in modules:
        importlib.import_module(module).add_to(subparsers, history, words[1:])
    for name in table:
        if name not in subparsers.choices:
            subparsers.add_parser(name)


def first_word(words):
    """The first of ``words`` unless it is an option (or there is none): None then."""
    return words[0] if words and not words[0].startswith("-") else None
