// QvImageDib (being written).
