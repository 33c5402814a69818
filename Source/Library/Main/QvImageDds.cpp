// QvImageDds (being written).
