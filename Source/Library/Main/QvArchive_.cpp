// QvArchive_ (being written).
