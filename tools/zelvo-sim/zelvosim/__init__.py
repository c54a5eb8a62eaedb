"""zelvo-sim: a local stand-in for the Zelvo platform (see main.py)."""
