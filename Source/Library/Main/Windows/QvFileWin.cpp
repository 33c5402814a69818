// QvFileWin (being written).
