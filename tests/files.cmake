# Tests of the files area (being written).
