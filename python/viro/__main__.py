"""``python -m viro``: the viro command."""
import sys

from viro.cli import main

sys.exit(main())
