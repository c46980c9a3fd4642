/*
 * The SILK library's public interface. Its only caller is pjmedia's SILK codec wrapper,
 * which is compiled against these names and structures (a C file), so the header is plain C
 * and self-contained: the pjproject build copies it alone.
 *
 * Calling order: size query, caller-owned allocation, init, then any number of encode or
 * decode calls. States are opaque; the library keeps no global state.
 */
#ifndef SKP_SILK_SDK_API_H
#define SKP_SILK_SDK_API_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int SKP_int;
typedef short SKP_int16;
typedef int SKP_int32;
typedef unsigned char SKP_uint8;

#define SILK_MAX_FRAMES_PER_PACKET 5

/* Result codes: 0 is success; codes of several failed steps add up. */
#define SKP_SILK_NO_ERROR 0
#define SKP_SILK_ENC_INPUT_INVALID_NO_OF_SAMPLES -1
#define SKP_SILK_ENC_FS_NOT_SUPPORTED -2
#define SKP_SILK_ENC_PACKET_SIZE_NOT_SUPPORTED -3
#define SKP_SILK_ENC_PAYLOAD_BUF_TOO_SHORT -4
#define SKP_SILK_ENC_INVALID_LOSS_RATE -5
#define SKP_SILK_ENC_INVALID_COMPLEXITY_SETTING -6
#define SKP_SILK_ENC_INVALID_INBAND_FEC_SETTING -7
#define SKP_SILK_ENC_INVALID_DTX_SETTING -8
#define SKP_SILK_ENC_INTERNAL_ERROR -9
#define SKP_SILK_DEC_INVALID_SAMPLING_FREQUENCY -10
#define SKP_SILK_DEC_PAYLOAD_TOO_LARGE -11
#define SKP_SILK_DEC_PAYLOAD_ERROR -12

/* Encoder settings (in) and, from SKP_Silk_SDK_QueryEncoder, the settings in force (out). */
typedef struct {
    SKP_int32 API_sampleRate;        /* rate of the samples given to SKP_Silk_SDK_Encode */
    SKP_int32 maxInternalSampleRate; /* 8000, 12000, 16000 or 24000 */
    SKP_int packetSize;              /* samples per packet at API_sampleRate: 20 ... 100 ms */
    SKP_int32 bitRate;               /* bit/s during active speech, clamped to 5000 ... 100000 */
    SKP_int packetLossPercentage;    /* 0 ... 100 */
    SKP_int complexity;              /* 0, 1 or 2 */
    SKP_int useInBandFEC;            /* 0 or 1 */
    SKP_int useDTX;                  /* 0 or 1 */
} SKP_SILK_SDK_EncControlStruct;

typedef struct {
    SKP_int32 API_sampleRate;        /* in: output rate, 8000 ... 48000 */
    SKP_int frameSize;               /* out: samples per 20 ms frame at API_sampleRate */
    SKP_int framesPerPacket;         /* out: frames in the packet, once its last frame is decoded */
    SKP_int moreInternalDecoderFrames; /* out: 1 when the caller must decode the same payload again */
    SKP_int inBandFECOffset;         /* out: packets between a frame and its FEC copy: 0, 1 or 2 */
} SKP_SILK_SDK_DecControlStruct;

typedef struct {
    SKP_int framesInPacket;          /* 1 ... 5 */
    SKP_int fs_kHz;                  /* internal rate of the packet */
    SKP_int inbandLBRR;              /* 0 none, 1 for the previous packet, 2 for the one before */
    SKP_int corrupt;                 /* 1: unparsable, every other field 0 */
    SKP_int vadFlags[SILK_MAX_FRAMES_PER_PACKET];
    SKP_int sigtypeFlags[SILK_MAX_FRAMES_PER_PACKET]; /* 0 voiced, 1 unvoiced */
} SKP_Silk_TOC_struct;

SKP_int SKP_Silk_SDK_Get_Encoder_Size(SKP_int32* encSizeBytes);
SKP_int SKP_Silk_SDK_InitEncoder(void* encState, SKP_SILK_SDK_EncControlStruct* encStatus);
SKP_int SKP_Silk_SDK_QueryEncoder(const void* encState, SKP_SILK_SDK_EncControlStruct* encStatus);
SKP_int SKP_Silk_SDK_Encode(void* encState, const SKP_SILK_SDK_EncControlStruct* encControl,
                            const SKP_int16* samplesIn, SKP_int nSamplesIn, SKP_uint8* outData,
                            SKP_int16* nBytesOut);

SKP_int SKP_Silk_SDK_Get_Decoder_Size(SKP_int32* decSizeBytes);
SKP_int SKP_Silk_SDK_InitDecoder(void* decState);
/* One 20 ms frame at the output rate; lostFlag 1 conceals a lost frame (no payload needed). */
SKP_int SKP_Silk_SDK_Decode(void* decState, SKP_SILK_SDK_DecControlStruct* decControl, SKP_int lostFlag,
                            const SKP_uint8* inData, const SKP_int nBytesIn, SKP_int16* samplesOut,
                            SKP_int16* nSamplesOut);

/* Parses the packet's frame headers with a private decoder state; no running decoder is touched. */
void SKP_Silk_SDK_get_TOC(const SKP_uint8* inData, const SKP_int nBytesIn, SKP_Silk_TOC_struct* Silk_TOC);

const char* SKP_Silk_SDK_get_version(void);

#ifdef __cplusplus
}
#endif

#endif
