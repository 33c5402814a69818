// QvImageLoad (being written).
