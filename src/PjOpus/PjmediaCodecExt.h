#pragma once

// The per-codec decode extension that the engine's pjmedia stream calls in place of the
// jitter buffer's get, the codec's decode and its recover. The patched pjmedia declares the
// records and both hooks; against a stock pjmedia the same records are declared here, so the
// codec still offers them (and the tests drive them as the stream would).

#include <pjmedia.h>

#if SONOREL_PJ_CODEC_HOOKS
#include <pjmedia-codec/audio_codecs.h>
#include <pjmedia/codec_ext_op.h>
#else
extern "C"
{
    typedef struct CodecExtJbGet
    {
        pjmedia_codec* m_codec;
        pjmedia_jbuf* m_jb;
        char* m_frame;
        pj_size_t m_size;
        char m_frameType;
        pj_uint32_t m_bitInfo;
        pj_uint32_t m_ts;
        int m_seq;
        unsigned m_span;
    } CodecExtJbGet;

    typedef struct CodecExtDecode
    {
        pjmedia_codec* m_codec;
        pjmedia_frame* m_input;
        unsigned m_outSize;
        pjmedia_frame* m_output;
        int m_seq;
        pj_uint32_t m_ts;
        pjmedia_jbuf* m_jb;
    } CodecExtDecode;

    typedef struct CodecExtRecover
    {
        pjmedia_codec* m_codec;
        unsigned m_outSize;
        pjmedia_frame* m_output;
        pjmedia_jbuf* m_jb;
    } CodecExtRecover;

    typedef struct CodecExtFrameSpan
    {
        pjmedia_codec* m_codec;
        unsigned m_ticks;
    } CodecExtFrameSpan;

    typedef struct PjmediaCodecExtendedOp
    {
        pj_status_t (*ext_decode)(CodecExtDecode* arg);
        pj_status_t (*ext_recover)(CodecExtRecover* arg);
        pj_status_t (*ext_jb_get)(CodecExtJbGet* arg);
        pj_status_t (*ext_frame_span)(CodecExtFrameSpan* arg);
    } PjmediaCodecExtendedOp;
}
#endif
