// QvSoundConvertHost: the host build's stand-in for the compressed sound converters.
//
// The audio compression manager is a Windows library and the host build links no vorbisfile, so
// on the host every compressed converter is unavailable: its set-up fails and nothing else is
// ever called. What the platform-free part of QvSoundConvert does with PCM, float, the RIFF walk
// and the MP3 frame scan is tested here; the compressed converters under Wine.
#include "../QvSoundConvert.h"

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int StartSoundConvSystem(void) { return -1; }
int StopSoundConvSystem(void) { return -1; }

int SetupAcmWaveConv(SOUNDCONV *) { return -1; }
int SetupAcmMp3Conv(SOUNDCONV *) { return -1; }
int FillAcmConv(SOUNDCONV *) { return 0; }
int SeekAcmConv(SOUNDCONV *, int64_t) { return -1; }
int64_t AcmConvPcmSize(SOUNDCONV *) { return 0; }
void CloseAcmConv(SOUNDCONV *) {}

int SetupOggConv(SOUNDCONV *) { return -1; }
int FillOggConv(SOUNDCONV *) { return 0; }
int SeekOggConv(SOUNDCONV *, int64_t) { return -1; }
int64_t OggConvPcmSize(SOUNDCONV *) { return 0; }
void CloseOggConv(SOUNDCONV *) {}

int SetupGraphMp3Conv(SOUNDCONV *) { return -1; }
