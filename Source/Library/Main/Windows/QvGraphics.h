// QvGraphics: graphic handles (type 1) and their textures, vertex and index buffer handles (types
// 15 and 16), the staging-texture cache, restore data and device loss.
#ifndef QV_GRAPHICS_H
#define QV_GRAPHICS_H

#include <windows.h>
#include <d3d9.h>

// The handle types of graphics, vertex buffers and index buffers. 0 or -1.
int InitializeGraphHandleTypes(void);
// Deletes every graphic handle and ends the type (the first step of the graphics shut-down).
int TerminateGraphHandleType(void);
// The same for vertex and index buffers (after graphics and shadow maps).
int TerminateBufferHandleTypes(void);

// Around device loss and mode changes: every device object of graphics, staging textures and
// buffers released, then made again while every handle stays valid.
int ReleaseDeviceTextures(void);
int RecreateDeviceTextures(void);
// Deletes the handles marked to go with the device.
int DeleteGraphsMarkedForDeviceLoss(void);
// Reloads every handle's pixels from its restore information.
int RestoreGraphicHandles(void);

#endif
