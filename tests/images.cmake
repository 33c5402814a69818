# Tests of the images area (being written).
