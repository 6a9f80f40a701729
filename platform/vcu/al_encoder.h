// Encoder channel of the VCU interface.
//
// The caller gives the channel stream buffers (AL_Encoder_PutStreamBuffer)
// and source pictures (AL_Encoder_Process). Every submitted picture comes
// back exactly once through the end-of-encoding callback, which runs on the
// channel's own status thread "enc-status-it": (stream buffer holding the
// coded picture, the source picture). A picture that could not be coded
// comes back with a null stream buffer (see AL_Encoder_GetLastError).
// AL_Encoder_Process with a null picture flushes: the pictures still in the
// encoder come back, then one call with both pointers null ends the stream.
//
// A coded picture is written into its stream buffer as one section per NAL
// unit (Annex B, with its start code) in the buffer's AL_TStreamMetaData;
// its type is in the AL_TPictureMetaData and the rate-control statistics in
// an AL_TRateCtrlMetaData when the buffer carries those. The stream buffer
// is a ring: a section may run past its end and continue at offset 0.
// Key pictures are IDR pictures (H.265: IDR_N_LP) preceded by their
// parameter sets (H.264 SPS, PPS; H.265 VPS, SPS, PPS).
#pragma once
#include "platform/vcu/al_allocator.h"
#include "platform/vcu/al_buffer.h"
#include "platform/vcu/al_settings.h"

struct AL_TEncoder;
typedef AL_TEncoder* AL_HEncoder;

typedef void (*AL_CB_EndEncoding_fn)(void* pUserParam, AL_TBuffer* pStream, AL_TBuffer const* pSrc);

typedef struct {
    AL_CB_EndEncoding_fn func;
    void* userParam;
} AL_CB_EndEncoding;

// Creates a channel. The status: AL_SUCCESS; a warning (1..127, the channel
// exists); an error (128 and above, *hEnc is null): among them
// AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE when the scheduler's pixel-rate
// budget cannot take the channel, AL_ERR_REQUEST_MALFORMED for settings
// that fail the checks.
AL_ERR AL_Encoder_Create(AL_HEncoder* hEnc, AL_IEncScheduler* pScheduler, AL_TAllocator* pAlloc,
                         AL_TEncSettings const* pSettings, AL_CB_EndEncoding callback);
// Stops the status thread; pictures still held come back through the
// callback (without a stream buffer) before it returns. Stream buffers held
// by the channel are released.
void AL_Encoder_Destroy(AL_HEncoder hEnc);
// Hands a stream buffer to the channel (one reference is taken).
bool AL_Encoder_PutStreamBuffer(AL_HEncoder hEnc, AL_TBuffer* pStream);
// Submits a picture (one reference is taken until it comes back); no QP
// table is supported (must be null). A null picture flushes. False when the
// picture is refused (wrong size or format, or after the flush).
bool AL_Encoder_Process(AL_HEncoder hEnc, AL_TBuffer* pFrame, AL_TBuffer* pQpTable);
// The last error raised while encoding (0 when none).
AL_ERR AL_Encoder_GetLastError(AL_HEncoder hEnc);

// Writes an SEI NAL unit with one message (`iPayloadType`, the payload
// bytes) at the end of the picture's sections in `pStream` and adds its
// section (AL_SECTION_SEI_PREFIX_FLAG when `bPrefix`). Returns the section
// index, or a negative value when the message does not fit.
int AL_WriteSeiSection(AL_ECodec eCodec, AL_TBuffer* pStream, bool bPrefix, int iPayloadType,
                       const uint8_t* pPayload, int iPayloadSize);
