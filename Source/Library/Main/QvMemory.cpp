// QvMemory: the library's tracked heap (see QvMemory.h).
#include "QvMemory.h"
