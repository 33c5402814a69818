// QvHandle: typed handles.
#include "QvHandle.h"
