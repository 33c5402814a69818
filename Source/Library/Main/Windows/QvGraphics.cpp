// QvGraphics: graphic handles and their textures. A stand-in with empty bodies, so that the graphics
// system links and starts before the graphic handles themselves are in place; it owns nothing.
#include "QvGraphics.h"

int InitializeGraphHandleTypes(void) { return 0; }
int TerminateGraphHandleType(void) { return 0; }
int TerminateBufferHandleTypes(void) { return 0; }
int ReleaseDeviceTextures(void) { return 0; }
int RecreateDeviceTextures(void) { return 0; }
int DeleteGraphsMarkedForDeviceLoss(void) { return 0; }
int RestoreGraphicHandles(void) { return 0; }
