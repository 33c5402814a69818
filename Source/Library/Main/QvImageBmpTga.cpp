// QvImageBmpTga (being written).
