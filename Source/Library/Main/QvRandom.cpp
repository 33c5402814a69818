// QvRandom: the library's random number generator.
#include "QvRandom.h"
