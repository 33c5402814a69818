// QvUseCLib (being written).
