"""What several test folders share: problems to propagate, the NumPy oracle of every
propagation contract, the table of the native module's entries, and the child-process checks
(Ctrl-C, fork, resident memory) that run as `python -m helpers.NAME`."""
