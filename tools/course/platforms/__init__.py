"""The platforms' files: their shapes, rosters read, gradebooks written back, hand-in files and their times."""
