// QvFile (being written).
