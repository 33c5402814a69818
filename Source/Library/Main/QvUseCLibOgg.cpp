// QvUseCLibOgg: the Ogg Vorbis converter, glue to vorbisfile.
//
// Owns the converter's Vorbis state: vorbisfile reads the source through callbacks over a copy of
// the converter's STREAM_SOURCE kept in that state (so the converter record may move), and never
// closes it (its owner does). The dependency's own reader already passes over logical streams that
// are not Vorbis (a Theora track beside the sound), so the alternative reader of movie sound tracks
// is the same reader. A damaged page makes vorbisfile report a hole, which is passed over, or a
// broken link, which ends the sound; a later link of a chained file whose channels or rate differ
// from the first ends it too, since the delivered format cannot change. Uses QvSoundConvert and
// QvMemory.
#include <cstring>

#include <vorbis/vorbisfile.h>

#include "QvMemory.h"
#include "QvSoundConvert.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

struct SOUNDCONV_OGG_STATE {
    OggVorbis_File File;
    STREAM_SOURCE Source;
    int Channels;
    long Rate;
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

#define OGG_BLOCK_SIZE 4096

// Holes in a row after which a stream is taken as unreadable rather than damaged.
#define OGG_MAX_HOLES 64

//------------------------------------------------------------------------------------------------
// Internal functions: vorbisfile's callbacks
//------------------------------------------------------------------------------------------------

static size_t OggRead(void *buffer, size_t size, size_t count, void *data)
{
    STREAM_SOURCE *source = &((SOUNDCONV_OGG_STATE *)data)->Source;
    if (size == 0 || count == 0) return 0;
    return source->Ops.Read(buffer, size, count, source->Data);
}

static int OggSeek(void *data, ogg_int64_t offset, int origin)
{
    STREAM_SOURCE *source = &((SOUNDCONV_OGG_STATE *)data)->Source;
    return source->Ops.Seek(source->Data, offset, origin) == 0 ? 0 : -1;
}

static long OggTell(void *data)
{
    STREAM_SOURCE *source = &((SOUNDCONV_OGG_STATE *)data)->Source;
    return (long)source->Ops.Tell(source->Data);
}

// The owner of the source closes it.
static int OggClose(void *) { return 0; }

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int SetupOggConv(SOUNDCONV *conv)
{
    SOUNDCONV_OGG_STATE *ogg = (SOUNDCONV_OGG_STATE *)MemCalloc(sizeof(SOUNDCONV_OGG_STATE), __FILE__, __LINE__);
    if (ogg == nullptr) return -1;
    ogg->Source = conv->Source;
    ov_callbacks callbacks = {OggRead, OggSeek, OggClose, OggTell};
    if (ov_open_callbacks(ogg, &ogg->File, nullptr, 0, callbacks) != 0) {
        MemFree(ogg);
        return -1;
    }
    vorbis_info *info = ov_info(&ogg->File, -1);
    if (info == nullptr || info->channels < 1 || info->channels > 8 || info->rate < 1 || info->rate > 768000) {
        ov_clear(&ogg->File);
        MemFree(ogg);
        return -1;
    }
    ogg->Channels = info->channels;
    ogg->Rate = info->rate;
    int bytes = conv->VorbisBytesPerSample;
    WAVEFORMATEX *format = &conv->OutFormat;
    format->wFormatTag = 1;
    format->nChannels = (uint16_t)info->channels;
    format->nSamplesPerSec = (QV_WAVE_DWORD)info->rate;
    format->nBlockAlign = (uint16_t)(info->channels * bytes);
    format->nAvgBytesPerSec = format->nSamplesPerSec * format->nBlockAlign;
    format->wBitsPerSample = (uint16_t)(8 * bytes);
    format->cbSize = 0;
    conv->Type = SOUNDCONV_OGG;
    conv->TypeData.Ogg = ogg;
    conv->BlockSize = OGG_BLOCK_SIZE;
    return 0;
}

int FillOggConv(SOUNDCONV *conv)
{
    SOUNDCONV_OGG_STATE *ogg = conv->TypeData.Ogg;
    int bytes = conv->VorbisBytesPerSample;
    // Whole frames only, so that a link of another format cannot leave a torn frame behind.
    int room = (int)(conv->BlockSize - conv->BlockSize % conv->OutFormat.nBlockAlign);
    for (int holes = 0; holes < OGG_MAX_HOLES;) {
        int link = 0;
        long got = ov_read(&ogg->File, (char *)conv->Block, room, 0, bytes, bytes == 2, &link);
        if (got == OV_HOLE) {
            holes++;
            continue;
        }
        if (got <= 0) return 0;
        vorbis_info *info = ov_info(&ogg->File, link);
        if (info == nullptr || info->channels != ogg->Channels || info->rate != ogg->Rate) return 0;
        return (int)got;
    }
    return 0;
}

int SeekOggConv(SOUNDCONV *conv, int64_t frame)
{
    SOUNDCONV_OGG_STATE *ogg = conv->TypeData.Ogg;
    conv->BlockFill = conv->BlockOffset = 0;
    ogg_int64_t total = ov_pcm_total(&ogg->File, -1);
    if (total >= 0 && frame >= total) {
        // Past the end: nothing more to read.
        conv->End = 1;
        conv->Position = (uint64_t)frame * conv->OutFormat.nBlockAlign;
        return 0;
    }
    if (ov_pcm_seek(&ogg->File, frame) != 0) {
        conv->End = 1;
        return -1;
    }
    conv->Position = (uint64_t)frame * conv->OutFormat.nBlockAlign;
    return 0;
}

int64_t OggConvPcmSize(SOUNDCONV *conv)
{
    ogg_int64_t total = ov_pcm_total(&conv->TypeData.Ogg->File, -1);
    return total > 0 ? (int64_t)total * conv->OutFormat.nBlockAlign : 0;
}

void CloseOggConv(SOUNDCONV *conv)
{
    SOUNDCONV_OGG_STATE *ogg = conv->TypeData.Ogg;
    if (ogg == nullptr) return;
    ov_clear(&ogg->File);
    MemFree(ogg);
    conv->TypeData.Ogg = nullptr;
}
