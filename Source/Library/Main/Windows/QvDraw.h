// QvDraw: drawing on the Direct3D 9 device: the draw settings, the device state cache, the batch
// of vertices sent in one DrawPrimitiveUP, the image, rectangle and clear operations, and the draw
// target. The arithmetic and decisions come from QvDrawBase; graphics from QvGraphics. Main
// thread only.
#ifndef QV_DRAW_H
#define QV_DRAW_H

#include <windows.h>
#include <d3d9.h>

#include "QvDrawBase.h"

// The application's draw settings (they survive a device restart).
extern DRAW_SETTINGS DrawSettings;

// The device's initial state at every device start (the device set-up calls it once the device is
// ready), and the whole cache sent again with the force flag after a restart.
int SetupInitialDrawState(void);
int ReapplyDrawStateCache(void);
// Forgets what the cache holds for device objects (device loss, termination).
void ResetDrawStateCache(void);

// Sends the batch (nothing when it is empty), begins and ends the scene.
int FlushDrawBatch(void);
int BeginDrawScene(void);
int EndDrawScene(void);

// The surface drawing currently goes to (the render-target graphic's, the sub back buffer or the
// back buffer); null without a device.
IDirect3DSurface9 *GetDrawTargetSurface(void);
// The current draw target (-4 front, -2 back, -3, -5, or a render-target graphic) and its size.
int GetDrawTarget(void);
void GetDrawTargetSize(int *width, int *height);
// Selects the target again (after a restart or a mode change).
int ReselectDrawTarget(void);

#endif
