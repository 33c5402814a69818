// QvHandle: typed handles.
#ifndef QV_HANDLE_H
#define QV_HANDLE_H

#endif
