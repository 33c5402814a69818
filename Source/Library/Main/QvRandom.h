// QvRandom: the library's random number generator.
#ifndef QV_RANDOM_H
#define QV_RANDOM_H

#endif
