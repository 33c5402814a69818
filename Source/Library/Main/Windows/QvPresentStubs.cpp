// QvPresentStubs: TEMPORARY bodies of the two presentation functions drawing calls, until the
// presentation unit (QvPresent.cpp) takes their place; this file goes then. The render target is
// set directly, without the slot cache, and the front-screen timer does nothing.
#include "QvPresent.h"

#include "QvGraphicsDevice.h"

int StartFrontScreenTimer(int on)
{
    (void)on;
    return 0;
}

int SelectRenderTargetSurface(IDirect3DSurface9 *surface, int slot)
{
    if (D3D.Device == nullptr || surface == nullptr || slot < 0 || slot > 15) return -1;
    if (FAILED(D3D.Device->SetRenderTarget((DWORD)slot, surface))) return -1;
    if (slot != 0) return 0;
    D3DSURFACE_DESC desc;
    if (FAILED(surface->GetDesc(&desc))) return -1;
    D3DVIEWPORT9 viewport = {0, 0, desc.Width, desc.Height, 0.0f, 1.0f};
    D3D.Device->SetViewport(&viewport);
    return 0;
}
