"""``python -m viro``: the viro command."""
import sys

from .cli import main

sys.exit(main())
