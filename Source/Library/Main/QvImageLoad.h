// QvImageLoad: the image loader chain (being written).
#ifndef QVIMAGELOAD_H
#define QVIMAGELOAD_H

#include "QvImageDecoders.h"

#endif
