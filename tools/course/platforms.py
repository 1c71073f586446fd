"""The old import path of the roster reader and the gradebook writer, for
modules not yet moved to rosters.py and gradebooks.py (shapes.py holds the
platforms' shapes)."""

from .gradebooks import write_gradebook  # noqa: F401
from .rosters import Finder, Learner, Roster, id_words, read_roster  # noqa: F401
