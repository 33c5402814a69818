# Tests of the archives area (being written).
