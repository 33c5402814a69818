// QvImageConvert (being written).
