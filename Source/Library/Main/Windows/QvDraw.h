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

// The drawing settings' defaults at the graphics start-up, the front screen selected.
int ResetDrawSettingsToDefaults(void);

// A graphic is being deleted (the graphic handles' on-delete step): when it is the draw target,
// drawing goes to the front screen instead. Any thread.
void OnDrawGraphDeleted(int handle);

// The state cache for the other units that set device state (masks, filters, presentation): a
// value set behind the cache's back would make its comparisons wrong. Each flushes the batch when
// the value changes, and the next draw prepares its state again. 0, or -1 without a device.
int SetCachedRenderState(D3DRENDERSTATETYPE state, DWORD value);
int SetCachedTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value);
int SetCachedSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value);
int SetCachedTexture(DWORD stage, IDirect3DBaseTexture9 *texture);
int SetCachedPixelShader(IDirect3DPixelShader9 *shader);
int SetCachedVertexShader(IDirect3DVertexShader9 *shader);
int SetCachedFvf(DWORD fvf);
// The next draw prepares its whole state again (after another unit changed states the draw state
// depends on through the cache).
void InvalidateDrawState(void);

// The blend texture that the blend-texture programs mix in (-1: none): mode 0 cross-fade by the
// texture factor's alpha, 1 alpha mask (the blend texture's alpha plus the factor's), 2 the blend
// texture's colour; laid over the target with its left-top at (x, y). The graphic must be one
// texture. 0, or -1.
int SetDrawBlendTexture(int handle, int mode, int x, int y);
// The blend texture as set (handle -1: none), for a draw that turns it off for a while.
int GetDrawBlendTexture(int *mode, int *x, int *y);

// The 2D camera of the current target (view, projection, viewport and its inverse).
const CAMERA_2D *GetDrawCamera(void);

#endif
