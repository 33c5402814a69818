// QvDrawStubs: TEMPORARY stand-ins for drawing (QvDraw.h and drawing's public functions) so that
// presentation links and runs until the drawing unit lands; this file goes when it does. Each does
// the least its callers need: no batch, no scene, the screen as the only draw target.
#include <windows.h>

#include "QvDraw.h"
#include "QvGraphicsDevice.h"
#include "QvScreenMode.h"

DRAW_SETTINGS DrawSettings;

int FlushDrawBatch(void) { return 0; }
int EndDrawScene(void) { return 0; }

IDirect3DSurface9 *GetDrawTargetSurface(void)
{
    return D3D.SubBackBuffer != nullptr ? D3D.SubBackBuffer : D3D.BackBuffer;
}

// The back screen until a target is stored.
int GetDrawTarget(void) { return DrawSettings.Target != 0 ? DrawSettings.Target : -2; }

void GetDrawTargetSize(int *width, int *height) { QueryScreenState(width, height, nullptr); }

int ReselectDrawTarget(void) { return 0; }

int ClearScreen(const RECT *) { return 0; }
int SetDrawClipArea(int, int, int, int) { return 0; }
int SetBlendDrawMode(int, int) { return 0; }
int SetDrawColourScale(int, int, int) { return 0; }
