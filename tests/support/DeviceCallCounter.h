// A stand-in for the device that counts what reaches it: every IDirect3DDevice9 method is handed
// to the real device, and the calls drawing must keep few are counted on the way. A state call
// whose value equals the last one this stand-in passed on for the same state is counted as
// redundant. A test installs it as D3D.Device for a while and puts the real device back before the
// library shuts down (its AddRef and Release are the real device's).
#ifndef QV_DEVICE_CALL_COUNTER_H
#define QV_DEVICE_CALL_COUNTER_H

#include <windows.h>
#include <d3d9.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>

// Wraps a real Direct3D 9 device and sits in the path of the calls made through it. A method goes
// straight to Inner, or is first tallied by Count under its own name, or by NoteState under a
// state family, where its value is compared with the last one noted. The real call follows, and
// any result is returned unchanged. Calls, Redundant and RedundantTotal read the tallies; the
// no-argument Reset clears them before the stretch to be measured, while the noted values stay
// until ForgetValues. The maps have no lock, so two threads must not call in at once.
class COUNTING_DEVICE : public IDirect3DDevice9 {
public:
    // Takes no reference on the device: the pointer is only stored, so the real device must
    // outlive this object or at least its last use.
    explicit COUNTING_DEVICE(IDirect3DDevice9 *inner) : Inner(inner) {}
    // Leaves Inner alone, since no reference was taken in the constructor. Releasing it here would
    // take away a reference that belongs to someone else.
    virtual ~COUNTING_DEVICE() {}

    // Calls of a method (or a state family: "RS", "TSS", "SS", "TEX", "FVF", "VS", "PS", "DEPTH",
    // "RT", "VIEWPORT", "SCISSOR", "PSCONST") since the last Reset.
    int Calls(const std::string &name) const
    {
        // Uses find, not operator[], because the method is const and a question must not add an
        // entry. A name that was never counted gives 0, and so does a misspelled one or a method
        // that is only forwarded, so an expectation of 0 proves something only if the name is one
        // that Count or NoteState uses.
        auto found = CallCounts.find(name);
        return found == CallCounts.end() ? 0 : found->second;
    }
    // State calls that repeated the value last passed on.
    int Redundant(const std::string &family) const
    {
        // Only families that go through NoteState can appear here. A method tallied by Count, such
        // as "Clear" or "SetTransform", gives 0 however often it repeats its arguments.
        auto found = RedundantCounts.find(family);
        return found == RedundantCounts.end() ? 0 : found->second;
    }
    int RedundantTotal() const
    {
        // Adds up the families. With two repeats in "RS" and one in "TEX" the total is 3; with no
        // repeats the map is empty and the total is 0.
        int total = 0;
        for (const auto &entry : RedundantCounts) total += entry.second;
        return total;
    }
    // Starts counting again; the values last passed on are kept, so a repeat is still found.
    void Reset()
    {
        // Both maps are cleared together, which keeps a family's redundant count from ever
        // exceeding its call count. PrimitivesDrawn is not cleared, so a test that wants the
        // figure for one stretch must take the difference between two readings.
        CallCounts.clear();
        RedundantCounts.clear();
    }
    // Forgets the values too (the device was changed behind the stand-in's back).
    void ForgetValues() { LastValues.clear(); }

    // Borrowed, not owned. It is public, so a test can reach the real device through it without
    // being counted; a state changed that way is not noted, and ForgetValues has to follow if
    // later repeats are to be judged correctly.
    IDirect3DDevice9 *Inner;
    // Primitives DrawPrimitiveUP was given since the stand-in was made.
    unsigned PrimitivesDrawn = 0;

private:
    // CallCounts holds method names and family names side by side, so a new family must not be
    // given the name of a counted method, or the two tallies would run together.
    std::map<std::string, int> CallCounts, RedundantCounts;
    // Maps a family and a key within it to the value last noted. The family has to be part of the
    // key because the numbers overlap: "DEPTH", "FVF", "VS", "PS", "VIEWPORT" and "SCISSOR" all
    // use key 0.
    std::map<std::pair<std::string, uint64_t>, uint64_t> LastValues;

    // operator[] creates a missing entry with the value 0 before the increment, so the first call
    // leaves 1 and names need no registration.
    void Count(const char *name) { CallCounts[name]++; }
    // Render target 0 comes with a viewport and scissor rectangle over the whole surface.
    void ResetTargetStates(DWORD index)
    {
        // Other target indexes leave the viewport and scissor rectangle as they were, so their
        // noted values still hold.
        if (index != 0) return;
        // Without this, setting viewport A, then target 0, then viewport A again would count as
        // redundant, though the second call is needed to undo the full-surface viewport. Erasing
        // an entry that does not exist does nothing, so the first target change needs no special
        // case.
        LastValues.erase({"VIEWPORT", 0});
        LastValues.erase({"SCISSOR", 0});
    }
    // Tallies one state call and judges whether it repeats. The key tells apart the states within
    // a family, such as the render state number or the texture stage. For one render state, the
    // values 1, 1, 0, 1 give four calls and one redundant call: only the second equals the value
    // directly before it.
    void NoteState(const char *family, uint64_t key, uint64_t value)
    {
        CallCounts[family]++;
        // The lookup must come before the store below, or every call would match itself. It uses
        // find because operator[] would create a 0 for an unknown state, and a first call that
        // passes 0 or a null pointer would then look like a repeat. A state not yet noted is never
        // redundant, even if the device already holds that value by default.
        auto found = LastValues.find({family, key});
        if (found != LastValues.end() && found->second == value) RedundantCounts[family]++;
        // Stored whether or not the call was redundant, and before the real device is called. The
        // device's result is not looked at, so a refused call is noted like an accepted one.
        LastValues[{family, key}] = value;
    }
    // Boils a block of bytes down to one 64-bit number, so that structures and constant arrays fit
    // into LastValues like plain values. Equal bytes give equal numbers; different bytes could in
    // theory collide, which would show as a false repeat but is very unlikely.
    static uint64_t HashBytes(const void *data, size_t size)
    {
        uint64_t hash = 1469598103934665603ull;
        const unsigned char *bytes = static_cast<const unsigned char *>(data);
        // Each byte is XORed in and the result multiplied, in the manner of FNV-1a, so the order
        // of the bytes matters too. The multiplication is meant to overflow; unsigned arithmetic
        // wraps modulo 2^64. The null test in the loop condition keeps bytes from being read, so a
        // null pointer or a size of 0 gives the starting number.
        for (size_t i = 0; data != nullptr && i < size; i++) hash = (hash ^ bytes[i]) * 1099511628211ull;
        return hash;
    }

public:
    // The interface, method for method, as <d3d9.h> declares it.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override { return Inner->QueryInterface(riid, ppvObject); }
    ULONG STDMETHODCALLTYPE AddRef() override { return Inner->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Inner->Release(); }
    // Methods like this one, with no Count or NoteState, only pass the call on. They still have to
    // be here: the interface's methods are pure virtual, so leaving one out would make the class
    // abstract, and override makes the compiler reject a signature that differs from the header's.
    HRESULT STDMETHODCALLTYPE TestCooperativeLevel() override { return Inner->TestCooperativeLevel(); }
    UINT STDMETHODCALLTYPE GetAvailableTextureMem() override { return Inner->GetAvailableTextureMem(); }
    HRESULT STDMETHODCALLTYPE EvictManagedResources() override { return Inner->EvictManagedResources(); }
    HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D9** ppD3D9) override { return Inner->GetDirect3D(ppD3D9); }
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(D3DCAPS9* pCaps) override { return Inner->GetDeviceCaps(pCaps); }
    HRESULT STDMETHODCALLTYPE GetDisplayMode(UINT iSwapChain, D3DDISPLAYMODE* pMode) override { return Inner->GetDisplayMode(iSwapChain, pMode); }
    HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS *pParameters) override { return Inner->GetCreationParameters(pParameters); }
    HRESULT STDMETHODCALLTYPE SetCursorProperties(UINT XHotSpot, UINT YHotSpot, IDirect3DSurface9* pCursorBitmap) override { return Inner->SetCursorProperties(XHotSpot, YHotSpot, pCursorBitmap); }
    void STDMETHODCALLTYPE SetCursorPosition(int X, int Y, DWORD Flags) override { Inner->SetCursorPosition(X, Y, Flags); }
    WINBOOL STDMETHODCALLTYPE ShowCursor(WINBOOL bShow) override { return Inner->ShowCursor(bShow); }
    HRESULT STDMETHODCALLTYPE CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* pPresentationParameters, IDirect3DSwapChain9** pSwapChain) override { return Inner->CreateAdditionalSwapChain(pPresentationParameters, pSwapChain); }
    // The caller gets the real device's swap chain, not a wrapped one. Calls made on that object
    // do not come through here and are not counted.
    HRESULT STDMETHODCALLTYPE GetSwapChain(UINT iSwapChain, IDirect3DSwapChain9** pSwapChain) override { return Inner->GetSwapChain(iSwapChain, pSwapChain); }
    UINT STDMETHODCALLTYPE GetNumberOfSwapChains() override { return Inner->GetNumberOfSwapChains(); }
    // Resets the real device and is a different overload from the Reset without arguments, which
    // only clears tallies. Neither the tallies nor the noted values change here, so a test that
    // resets the device should call ForgetValues before it judges repeats again.
    HRESULT STDMETHODCALLTYPE Reset(D3DPRESENT_PARAMETERS* pPresentationParameters) override { return Inner->Reset(pPresentationParameters); }
    // Counts presents made through the device itself; a Present called on a swap chain object goes
    // past this method.
    HRESULT STDMETHODCALLTYPE Present(const RECT *src_rect, const RECT *dst_rect, HWND dst_window_override, const RGNDATA *dirty_region) override { Count("Present"); return Inner->Present(src_rect, dst_rect, dst_window_override, dirty_region); }
    HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT iSwapChain, UINT iBackBuffer, D3DBACKBUFFER_TYPE Type, IDirect3DSurface9** ppBackBuffer) override { return Inner->GetBackBuffer(iSwapChain, iBackBuffer, Type, ppBackBuffer); }
    HRESULT STDMETHODCALLTYPE GetRasterStatus(UINT iSwapChain, D3DRASTER_STATUS* pRasterStatus) override { return Inner->GetRasterStatus(iSwapChain, pRasterStatus); }
    HRESULT STDMETHODCALLTYPE SetDialogBoxMode(WINBOOL bEnableDialogs) override { return Inner->SetDialogBoxMode(bEnableDialogs); }
    void STDMETHODCALLTYPE SetGammaRamp(UINT swapchain_idx, DWORD flags, const D3DGAMMARAMP *ramp) override { Inner->SetGammaRamp(swapchain_idx, flags, ramp); }
    void STDMETHODCALLTYPE GetGammaRamp(UINT iSwapChain, D3DGAMMARAMP* pRamp) override { Inner->GetGammaRamp(iSwapChain, pRamp); }
    HRESULT STDMETHODCALLTYPE CreateTexture(UINT Width, UINT Height, UINT Levels, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool, IDirect3DTexture9** ppTexture, HANDLE* pSharedHandle) override { return Inner->CreateTexture(Width, Height, Levels, Usage, Format, Pool, ppTexture, pSharedHandle); }
    HRESULT STDMETHODCALLTYPE CreateVolumeTexture(UINT Width, UINT Height, UINT Depth, UINT Levels, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool, IDirect3DVolumeTexture9** ppVolumeTexture, HANDLE* pSharedHandle) override { return Inner->CreateVolumeTexture(Width, Height, Depth, Levels, Usage, Format, Pool, ppVolumeTexture, pSharedHandle); }
    HRESULT STDMETHODCALLTYPE CreateCubeTexture(UINT EdgeLength, UINT Levels, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool, IDirect3DCubeTexture9** ppCubeTexture, HANDLE* pSharedHandle) override { return Inner->CreateCubeTexture(EdgeLength, Levels, Usage, Format, Pool, ppCubeTexture, pSharedHandle); }
    HRESULT STDMETHODCALLTYPE CreateVertexBuffer(UINT Length, DWORD Usage, DWORD FVF, D3DPOOL Pool, IDirect3DVertexBuffer9** ppVertexBuffer, HANDLE* pSharedHandle) override { return Inner->CreateVertexBuffer(Length, Usage, FVF, Pool, ppVertexBuffer, pSharedHandle); }
    HRESULT STDMETHODCALLTYPE CreateIndexBuffer(UINT Length, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool, IDirect3DIndexBuffer9** ppIndexBuffer, HANDLE* pSharedHandle) override { return Inner->CreateIndexBuffer(Length, Usage, Format, Pool, ppIndexBuffer, pSharedHandle); }
    HRESULT STDMETHODCALLTYPE CreateRenderTarget(UINT Width, UINT Height, D3DFORMAT Format, D3DMULTISAMPLE_TYPE MultiSample, DWORD MultisampleQuality, WINBOOL Lockable, IDirect3DSurface9** ppSurface, HANDLE* pSharedHandle) override { return Inner->CreateRenderTarget(Width, Height, Format, MultiSample, MultisampleQuality, Lockable, ppSurface, pSharedHandle); }
    HRESULT STDMETHODCALLTYPE CreateDepthStencilSurface(UINT Width, UINT Height, D3DFORMAT Format, D3DMULTISAMPLE_TYPE MultiSample, DWORD MultisampleQuality, WINBOOL Discard, IDirect3DSurface9** ppSurface, HANDLE* pSharedHandle) override { return Inner->CreateDepthStencilSurface(Width, Height, Format, MultiSample, MultisampleQuality, Discard, ppSurface, pSharedHandle); }
    // The surface copies and fills (this one, StretchRect and ColorFill) are tallied by method
    // name only. Repeating one is real work for the device, not a repeated state, so no value is
    // noted.
    HRESULT STDMETHODCALLTYPE UpdateSurface(IDirect3DSurface9 *src_surface, const RECT *src_rect, IDirect3DSurface9 *dst_surface, const POINT *dst_point) override { Count("UpdateSurface"); return Inner->UpdateSurface(src_surface, src_rect, dst_surface, dst_point); }
    // Not tallied, unlike UpdateSurface, so Calls("UpdateTexture") stays 0. To count it, add a
    // Count call before the forwarding, as its neighbours do.
    HRESULT STDMETHODCALLTYPE UpdateTexture(IDirect3DBaseTexture9* pSourceTexture, IDirect3DBaseTexture9* pDestinationTexture) override { return Inner->UpdateTexture(pSourceTexture, pDestinationTexture); }
    HRESULT STDMETHODCALLTYPE GetRenderTargetData(IDirect3DSurface9* pRenderTarget, IDirect3DSurface9* pDestSurface) override { return Inner->GetRenderTargetData(pRenderTarget, pDestSurface); }
    HRESULT STDMETHODCALLTYPE GetFrontBufferData(UINT iSwapChain, IDirect3DSurface9* pDestSurface) override { return Inner->GetFrontBufferData(iSwapChain, pDestSurface); }
    HRESULT STDMETHODCALLTYPE StretchRect(IDirect3DSurface9 *src_surface, const RECT *src_rect, IDirect3DSurface9 *dst_surface, const RECT *dst_rect, D3DTEXTUREFILTERTYPE filter) override { Count("StretchRect"); return Inner->StretchRect(src_surface, src_rect, dst_surface, dst_rect, filter); }
    HRESULT STDMETHODCALLTYPE ColorFill(IDirect3DSurface9 *surface, const RECT *rect, D3DCOLOR color) override { Count("ColorFill"); return Inner->ColorFill(surface, rect, color); }
    HRESULT STDMETHODCALLTYPE CreateOffscreenPlainSurface(UINT Width, UINT Height, D3DFORMAT Format, D3DPOOL Pool, IDirect3DSurface9** ppSurface, HANDLE* pSharedHandle) override { return Inner->CreateOffscreenPlainSurface(Width, Height, Format, Pool, ppSurface, pSharedHandle); }
    // The surface is noted by its address. Setting the same target 0 again counts as a redundant
    // "RT" call, yet the viewport and scissor values are still dropped, because the device resets
    // both on that call as well.
    HRESULT STDMETHODCALLTYPE SetRenderTarget(DWORD RenderTargetIndex, IDirect3DSurface9* pRenderTarget) override { NoteState("RT", (uint64_t)RenderTargetIndex, (uint64_t)(uintptr_t)pRenderTarget); ResetTargetStates(RenderTargetIndex); return Inner->SetRenderTarget(RenderTargetIndex, pRenderTarget); }
    HRESULT STDMETHODCALLTYPE GetRenderTarget(DWORD RenderTargetIndex, IDirect3DSurface9** ppRenderTarget) override { return Inner->GetRenderTarget(RenderTargetIndex, ppRenderTarget); }
    // There is one depth surface per device, hence the fixed key 0. A null pointer, which switches
    // depth off, is noted as value 0 and can be repeated like any other.
    HRESULT STDMETHODCALLTYPE SetDepthStencilSurface(IDirect3DSurface9* pNewZStencil) override { NoteState("DEPTH", 0, (uint64_t)(uintptr_t)pNewZStencil); return Inner->SetDepthStencilSurface(pNewZStencil); }
    HRESULT STDMETHODCALLTYPE GetDepthStencilSurface(IDirect3DSurface9** ppZStencilSurface) override { return Inner->GetDepthStencilSurface(ppZStencilSurface); }
    HRESULT STDMETHODCALLTYPE BeginScene() override { Count("BeginScene"); return Inner->BeginScene(); }
    HRESULT STDMETHODCALLTYPE EndScene() override { Count("EndScene"); return Inner->EndScene(); }
    HRESULT STDMETHODCALLTYPE Clear(DWORD rect_count, const D3DRECT *rects, DWORD flags, D3DCOLOR color, float z, DWORD stencil) override { Count("Clear"); return Inner->Clear(rect_count, rects, flags, color, z, stencil); }
    // Only the number of calls is kept. Passing the same matrix twice does not show up in
    // Redundant, and MultiplyTransform below is not tallied at all.
    HRESULT STDMETHODCALLTYPE SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX *matrix) override { Count("SetTransform"); return Inner->SetTransform(state, matrix); }
    HRESULT STDMETHODCALLTYPE GetTransform(D3DTRANSFORMSTATETYPE State, D3DMATRIX* pMatrix) override { return Inner->GetTransform(State, pMatrix); }
    HRESULT STDMETHODCALLTYPE MultiplyTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX *matrix) override { return Inner->MultiplyTransform(state, matrix); }
    // The structure is compared by content through its hash, so two separate viewport variables
    // with equal fields count as a repeat. Its members are four DWORDs and two floats with no
    // padding between them, so no stray bytes enter the hash. sizeof does not evaluate the
    // pointer, which makes the size valid even for null.
    HRESULT STDMETHODCALLTYPE SetViewport(const D3DVIEWPORT9 *viewport) override { NoteState("VIEWPORT", 0, HashBytes(viewport, sizeof(*viewport))); return Inner->SetViewport(viewport); }
    HRESULT STDMETHODCALLTYPE GetViewport(D3DVIEWPORT9* pViewport) override { return Inner->GetViewport(pViewport); }
    HRESULT STDMETHODCALLTYPE SetMaterial(const D3DMATERIAL9 *material) override { return Inner->SetMaterial(material); }
    HRESULT STDMETHODCALLTYPE GetMaterial(D3DMATERIAL9* pMaterial) override { return Inner->GetMaterial(pMaterial); }
    HRESULT STDMETHODCALLTYPE SetLight(DWORD index, const D3DLIGHT9 *light) override { return Inner->SetLight(index, light); }
    HRESULT STDMETHODCALLTYPE GetLight(DWORD Index, D3DLIGHT9* a1) override { return Inner->GetLight(Index, a1); }
    HRESULT STDMETHODCALLTYPE LightEnable(DWORD Index, WINBOOL Enable) override { return Inner->LightEnable(Index, Enable); }
    HRESULT STDMETHODCALLTYPE GetLightEnable(DWORD Index, WINBOOL* pEnable) override { return Inner->GetLightEnable(Index, pEnable); }
    HRESULT STDMETHODCALLTYPE SetClipPlane(DWORD index, const float *plane) override { return Inner->SetClipPlane(index, plane); }
    HRESULT STDMETHODCALLTYPE GetClipPlane(DWORD Index, float* pPlane) override { return Inner->GetClipPlane(Index, pPlane); }
    // The key is the state's number and the value is the raw DWORD. States that carry a float in
    // that DWORD are therefore compared bit by bit.
    HRESULT STDMETHODCALLTYPE SetRenderState(D3DRENDERSTATETYPE State, DWORD Value) override { NoteState("RS", (uint64_t)State, (uint64_t)Value); return Inner->SetRenderState(State, Value); }
    HRESULT STDMETHODCALLTYPE GetRenderState(D3DRENDERSTATETYPE State, DWORD* pValue) override { return Inner->GetRenderState(State, pValue); }
    // The block returned is the real device's object. Applying it changes states without passing
    // through this class, so the noted values may no longer match the device, and ForgetValues
    // should follow.
    HRESULT STDMETHODCALLTYPE CreateStateBlock(D3DSTATEBLOCKTYPE Type, IDirect3DStateBlock9** ppSB) override { return Inner->CreateStateBlock(Type, ppSB); }
    // State calls made while a block is being recorded still come through here and are tallied and
    // noted, although the device only records them. Call ForgetValues after the recording if
    // repeats matter.
    HRESULT STDMETHODCALLTYPE BeginStateBlock() override { return Inner->BeginStateBlock(); }
    HRESULT STDMETHODCALLTYPE EndStateBlock(IDirect3DStateBlock9** ppSB) override { return Inner->EndStateBlock(ppSB); }
    HRESULT STDMETHODCALLTYPE SetClipStatus(const D3DCLIPSTATUS9 *clip_status) override { return Inner->SetClipStatus(clip_status); }
    HRESULT STDMETHODCALLTYPE GetClipStatus(D3DCLIPSTATUS9* pClipStatus) override { return Inner->GetClipStatus(pClipStatus); }
    HRESULT STDMETHODCALLTYPE GetTexture(DWORD Stage, IDirect3DBaseTexture9** ppTexture) override { return Inner->GetTexture(Stage, ppTexture); }
    // Noted per stage by the texture's address, with null as 0. No reference is taken, and a
    // change to the texture's contents is not seen: binding the same texture again after an update
    // is still a repeat.
    HRESULT STDMETHODCALLTYPE SetTexture(DWORD Stage, IDirect3DBaseTexture9* pTexture) override { NoteState("TEX", (uint64_t)Stage, (uint64_t)(uintptr_t)pTexture); return Inner->SetTexture(Stage, pTexture); }
    HRESULT STDMETHODCALLTYPE GetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type, DWORD* pValue) override { return Inner->GetTextureStageState(Stage, Type, pValue); }
    // Stage and type are packed into one key, with the stage in the upper 32 bits: stage 1 with
    // type 1 gives 0x100000001, which stage 0 cannot produce. The cast has to come before the
    // shift, because shifting a 32-bit DWORD by 32 is undefined.
    HRESULT STDMETHODCALLTYPE SetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type, DWORD Value) override { NoteState("TSS", (uint64_t)Stage << 32 | (uint64_t)Type, (uint64_t)Value); return Inner->SetTextureStageState(Stage, Type, Value); }
    HRESULT STDMETHODCALLTYPE GetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD* pValue) override { return Inner->GetSamplerState(Sampler, Type, pValue); }
    // Uses the same packing as the texture stage states. The separate family name keeps sampler 0,
    // type 1 apart from stage 0, type 1.
    HRESULT STDMETHODCALLTYPE SetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD Value) override { NoteState("SS", (uint64_t)Sampler << 32 | (uint64_t)Type, (uint64_t)Value); return Inner->SetSamplerState(Sampler, Type, Value); }
    HRESULT STDMETHODCALLTYPE ValidateDevice(DWORD* pNumPasses) override { return Inner->ValidateDevice(pNumPasses); }
    HRESULT STDMETHODCALLTYPE SetPaletteEntries(UINT palette_idx, const PALETTEENTRY *entries) override { return Inner->SetPaletteEntries(palette_idx, entries); }
    HRESULT STDMETHODCALLTYPE GetPaletteEntries(UINT PaletteNumber, PALETTEENTRY* pEntries) override { return Inner->GetPaletteEntries(PaletteNumber, pEntries); }
    HRESULT STDMETHODCALLTYPE SetCurrentTexturePalette(UINT PaletteNumber) override { return Inner->SetCurrentTexturePalette(PaletteNumber); }
    HRESULT STDMETHODCALLTYPE GetCurrentTexturePalette(UINT *PaletteNumber) override { return Inner->GetCurrentTexturePalette(PaletteNumber); }
    // Notes the rectangle only. Whether the scissor test is switched on is a render state and is
    // tallied under "RS".
    HRESULT STDMETHODCALLTYPE SetScissorRect(const RECT *rect) override { NoteState("SCISSOR", 0, HashBytes(rect, sizeof(*rect))); return Inner->SetScissorRect(rect); }
    HRESULT STDMETHODCALLTYPE GetScissorRect(RECT* pRect) override { return Inner->GetScissorRect(pRect); }
    HRESULT STDMETHODCALLTYPE SetSoftwareVertexProcessing(WINBOOL bSoftware) override { return Inner->SetSoftwareVertexProcessing(bSoftware); }
    WINBOOL STDMETHODCALLTYPE GetSoftwareVertexProcessing() override { return Inner->GetSoftwareVertexProcessing(); }
    HRESULT STDMETHODCALLTYPE SetNPatchMode(float nSegments) override { return Inner->SetNPatchMode(nSegments); }
    float STDMETHODCALLTYPE GetNPatchMode() override { return Inner->GetNPatchMode(); }
    // Counts the call but does not add to PrimitivesDrawn, and neither do the two indexed draws.
    HRESULT STDMETHODCALLTYPE DrawPrimitive(D3DPRIMITIVETYPE PrimitiveType, UINT StartVertex, UINT PrimitiveCount) override { Count("DrawPrimitive"); return Inner->DrawPrimitive(PrimitiveType, StartVertex, PrimitiveCount); }
    HRESULT STDMETHODCALLTYPE DrawIndexedPrimitive(D3DPRIMITIVETYPE a0, INT BaseVertexIndex, UINT MinVertexIndex, UINT NumVertices, UINT startIndex, UINT primCount) override { Count("DrawIndexedPrimitive"); return Inner->DrawIndexedPrimitive(a0, BaseVertexIndex, MinVertexIndex, NumVertices, startIndex, primCount); }
    // The two figures together show how well drawing is batched: one call with 2 primitives and
    // one with 10 leave a call count of 2 and PrimitivesDrawn at 12. The sum is taken before the
    // draw, whether or not the device accepts it.
    HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE primitive_type, UINT primitive_count, const void *data, UINT stride) override { Count("DrawPrimitiveUP"); PrimitivesDrawn += primitive_count; return Inner->DrawPrimitiveUP(primitive_type, primitive_count, data, stride); }
    HRESULT STDMETHODCALLTYPE DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE primitive_type, UINT min_vertex_idx, UINT vertex_count, UINT primitive_count, const void *index_data, D3DFORMAT index_format, const void *data, UINT stride) override { Count("DrawIndexedPrimitiveUP"); return Inner->DrawIndexedPrimitiveUP(primitive_type, min_vertex_idx, vertex_count, primitive_count, index_data, index_format, data, stride); }
    HRESULT STDMETHODCALLTYPE ProcessVertices(UINT SrcStartIndex, UINT DestIndex, UINT VertexCount, IDirect3DVertexBuffer9* pDestBuffer, IDirect3DVertexDeclaration9* pVertexDecl, DWORD Flags) override { return Inner->ProcessVertices(SrcStartIndex, DestIndex, VertexCount, pDestBuffer, pVertexDecl, Flags); }
    HRESULT STDMETHODCALLTYPE CreateVertexDeclaration(const D3DVERTEXELEMENT9 *elements, IDirect3DVertexDeclaration9 **declaration) override { return Inner->CreateVertexDeclaration(elements, declaration); }
    HRESULT STDMETHODCALLTYPE SetVertexDeclaration(IDirect3DVertexDeclaration9* pDecl) override { return Inner->SetVertexDeclaration(pDecl); }
    HRESULT STDMETHODCALLTYPE GetVertexDeclaration(IDirect3DVertexDeclaration9** ppDecl) override { return Inner->GetVertexDeclaration(ppDecl); }
    // The vertex format is a single value for the whole device, so the key is always 0.
    HRESULT STDMETHODCALLTYPE SetFVF(DWORD FVF) override { NoteState("FVF", 0, (uint64_t)FVF); return Inner->SetFVF(FVF); }
    HRESULT STDMETHODCALLTYPE GetFVF(DWORD* pFVF) override { return Inner->GetFVF(pFVF); }
    HRESULT STDMETHODCALLTYPE CreateVertexShader(const DWORD *byte_code, IDirect3DVertexShader9 **shader) override { return Inner->CreateVertexShader(byte_code, shader); }
    // Shaders are noted by address, vertex and pixel shaders in families of their own. Null, which
    // returns to the fixed pipeline, is noted as 0, so switching it off twice in a row counts as a
    // repeat.
    HRESULT STDMETHODCALLTYPE SetVertexShader(IDirect3DVertexShader9* pShader) override { NoteState("VS", 0, (uint64_t)(uintptr_t)pShader); return Inner->SetVertexShader(pShader); }
    HRESULT STDMETHODCALLTYPE GetVertexShader(IDirect3DVertexShader9** ppShader) override { return Inner->GetVertexShader(ppShader); }
    // Vertex shader constants are passed on without being noted; of the shader constants, only the
    // pixel shader's float registers are watched.
    HRESULT STDMETHODCALLTYPE SetVertexShaderConstantF(UINT reg_idx, const float *data, UINT count) override { return Inner->SetVertexShaderConstantF(reg_idx, data, count); }
    HRESULT STDMETHODCALLTYPE GetVertexShaderConstantF(UINT StartRegister, float* pConstantData, UINT Vector4fCount) override { return Inner->GetVertexShaderConstantF(StartRegister, pConstantData, Vector4fCount); }
    HRESULT STDMETHODCALLTYPE SetVertexShaderConstantI(UINT reg_idx, const int *data, UINT count) override { return Inner->SetVertexShaderConstantI(reg_idx, data, count); }
    HRESULT STDMETHODCALLTYPE GetVertexShaderConstantI(UINT StartRegister, int* pConstantData, UINT Vector4iCount) override { return Inner->GetVertexShaderConstantI(StartRegister, pConstantData, Vector4iCount); }
    HRESULT STDMETHODCALLTYPE SetVertexShaderConstantB(UINT reg_idx, const WINBOOL *data, UINT count) override { return Inner->SetVertexShaderConstantB(reg_idx, data, count); }
    HRESULT STDMETHODCALLTYPE GetVertexShaderConstantB(UINT StartRegister, WINBOOL* pConstantData, UINT BoolCount) override { return Inner->GetVertexShaderConstantB(StartRegister, pConstantData, BoolCount); }
    // Stream sources and index buffers have no family, so changes to them appear in neither the
    // call counts nor the redundant counts.
    HRESULT STDMETHODCALLTYPE SetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9* pStreamData, UINT OffsetInBytes, UINT Stride) override { return Inner->SetStreamSource(StreamNumber, pStreamData, OffsetInBytes, Stride); }
    HRESULT STDMETHODCALLTYPE GetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9** ppStreamData, UINT* OffsetInBytes, UINT* pStride) override { return Inner->GetStreamSource(StreamNumber, ppStreamData, OffsetInBytes, pStride); }
    HRESULT STDMETHODCALLTYPE SetStreamSourceFreq(UINT StreamNumber, UINT Divider) override { return Inner->SetStreamSourceFreq(StreamNumber, Divider); }
    HRESULT STDMETHODCALLTYPE GetStreamSourceFreq(UINT StreamNumber, UINT* Divider) override { return Inner->GetStreamSourceFreq(StreamNumber, Divider); }
    HRESULT STDMETHODCALLTYPE SetIndices(IDirect3DIndexBuffer9* pIndexData) override { return Inner->SetIndices(pIndexData); }
    HRESULT STDMETHODCALLTYPE GetIndices(IDirect3DIndexBuffer9** ppIndexData) override { return Inner->GetIndices(ppIndexData); }
    HRESULT STDMETHODCALLTYPE CreatePixelShader(const DWORD *byte_code, IDirect3DPixelShader9 **shader) override { return Inner->CreatePixelShader(byte_code, shader); }
    HRESULT STDMETHODCALLTYPE SetPixelShader(IDirect3DPixelShader9* pShader) override { NoteState("PS", 0, (uint64_t)(uintptr_t)pShader); return Inner->SetPixelShader(pShader); }
    HRESULT STDMETHODCALLTYPE GetPixelShader(IDirect3DPixelShader9** ppShader) override { return Inner->GetPixelShader(ppShader); }
    // A register holds four floats, so a count of 2 hashes 32 bytes. The key is the first register
    // alone: a repeat means the same start with the same bytes as the last call from that start.
    // Writing registers 0 and 1 together is noted under key 0 and leaves the value noted for key 1
    // as it was.
    HRESULT STDMETHODCALLTYPE SetPixelShaderConstantF(UINT reg_idx, const float *data, UINT count) override { NoteState("PSCONST", (uint64_t)reg_idx, HashBytes(data, sizeof(float) * 4 * count)); return Inner->SetPixelShaderConstantF(reg_idx, data, count); }
    HRESULT STDMETHODCALLTYPE GetPixelShaderConstantF(UINT StartRegister, float* pConstantData, UINT Vector4fCount) override { return Inner->GetPixelShaderConstantF(StartRegister, pConstantData, Vector4fCount); }
    HRESULT STDMETHODCALLTYPE SetPixelShaderConstantI(UINT reg_idx, const int *data, UINT count) override { return Inner->SetPixelShaderConstantI(reg_idx, data, count); }
    HRESULT STDMETHODCALLTYPE GetPixelShaderConstantI(UINT StartRegister, int* pConstantData, UINT Vector4iCount) override { return Inner->GetPixelShaderConstantI(StartRegister, pConstantData, Vector4iCount); }
    HRESULT STDMETHODCALLTYPE SetPixelShaderConstantB(UINT reg_idx, const WINBOOL *data, UINT count) override { return Inner->SetPixelShaderConstantB(reg_idx, data, count); }
    HRESULT STDMETHODCALLTYPE GetPixelShaderConstantB(UINT StartRegister, WINBOOL* pConstantData, UINT BoolCount) override { return Inner->GetPixelShaderConstantB(StartRegister, pConstantData, BoolCount); }
    HRESULT STDMETHODCALLTYPE DrawRectPatch(UINT handle, const float *segment_count, const D3DRECTPATCH_INFO *patch_info) override { return Inner->DrawRectPatch(handle, segment_count, patch_info); }
    HRESULT STDMETHODCALLTYPE DrawTriPatch(UINT handle, const float *segment_count, const D3DTRIPATCH_INFO *patch_info) override { return Inner->DrawTriPatch(handle, segment_count, patch_info); }
    HRESULT STDMETHODCALLTYPE DeletePatch(UINT Handle) override { return Inner->DeletePatch(Handle); }
    // The query handed out belongs to the real device, so issuing it and reading its data are not
    // seen here.
    HRESULT STDMETHODCALLTYPE CreateQuery(D3DQUERYTYPE Type, IDirect3DQuery9** ppQuery) override { return Inner->CreateQuery(Type, ppQuery); }
};

#endif
