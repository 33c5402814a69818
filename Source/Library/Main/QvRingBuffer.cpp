// QvRingBuffer: byte queues that grow on demand.
#include "QvRingBuffer.h"
