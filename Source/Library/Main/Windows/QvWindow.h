// QvWindow: the main window (placeholder).
#ifndef QV_WINDOW_H
#define QV_WINDOW_H

#endif
