// QvBaseImage (being written).
