// QvNumber: truncating conversions, float maths wrappers and 128-bit arithmetic.
#ifndef QV_NUMBER_H
#define QV_NUMBER_H

#endif
