// QvRingBuffer: byte queues that grow on demand.
#ifndef QV_RING_BUFFER_H
#define QV_RING_BUFFER_H

#endif
