// QvWindow: the main window (placeholder).
#include "QvWindow.h"
