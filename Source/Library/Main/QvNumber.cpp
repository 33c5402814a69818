// QvNumber: truncating conversions, float maths wrappers and 128-bit arithmetic.
#include "QvNumber.h"
