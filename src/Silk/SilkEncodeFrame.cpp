// One 20 ms frame through the encoder, in a fixed order: voice activity, pre-filters,
// pitch, noise shaping, prediction, gains, in-band FEC copy, quantisation, bitstream; and
// the packet assembly with its FEC payload and terminator.
#include "Silk/SilkEncoder.h"

#include "Silk/SilkEncFilters.h"
#include "Silk/SilkEncodeParameters.h"
#include "Silk/SilkFindPredCoefs.h"
#include "Silk/SilkGain.h"
#include "Silk/SilkGainQuant.h"
#include "Silk/SilkNoiseShape.h"
#include "Silk/SilkNsq.h"
#include "Silk/SilkPitchAnalysis.h"
#include "Silk/SilkTables.h"
#include "Silk/SilkVad.h"

#include "Silk/SKP_Silk_SDK_API.h"

#include <algorithm>
#include <cstring>

namespace Silk
{
    namespace
    {
        constexpr float SpeechActivityDtxThreshold = 0.1f;
        constexpr int NoSpeechFramesBeforeDtx = 5;
        constexpr int MaxConsecutiveDtx = 20;
        constexpr float LbrrSpeechActivityThreshold = 0.5f;
        constexpr float WbDetectActivityThreshold = 0.7f;

        struct LbrrOut
        {
            // Left uninitialised; only the first nBytes bytes mean anything.
            std::uint8_t payload[MaxPayloadBytes];
            int nBytes = 0;
            int usage = 0;
        };

        // A coarser copy of the frame for the next packet, coded into its own stream.
        void EncodeLbrr(EncoderState& s, EncoderControl& c, const float* xw, LbrrOut& out)
        {
            // Has to run before the main quantisation of the same frame, because a packet's first
            // copy starts from the state sNSQ has at that point. The result stays empty until the
            // frame that completes the packet.
            out.usage = 0;
            out.nBytes = 0;
            if (!s.LBRR_enabled)
                return;
            // Usage survives only on the packet's last frame, so that frame's speech activity
            // decides for the whole FEC payload.
            if (s.speech_activity > LbrrSpeechActivityThreshold && s.PacketLoss_perc > 1)
                out.usage = 1;

            // Keep what the main stream needs; this copy changes the gains.
            int gainsIndices[NbSubframes];
            std::int32_t gains_Q16[NbSubframes];
            std::copy(c.GainsIndices, c.GainsIndices + NbSubframes, gainsIndices);
            std::copy(c.Gains_Q16, c.Gains_Q16 + NbSubframes, gains_Q16);
            const int ltpScaleIndex = c.LTP_scaleIndex;
            // A local copy, since EncodeParameters overwrites it and the main stream still needs
            // the previous frame's value.
            int typeOffsetPrev = s.typeOffsetPrev;

            std::int32_t q[MaxFrameLength] = {};
            const int frameSeed = c.Seed;
            const std::int32_t threshold = s.fs_kHz == 8 ? 13500 : s.fs_kHz == 12 ? 15500 : s.fs_kHz == 16 ? 17500 : 19500;
            // At tier 0, or at or below the threshold, quantisation is skipped and q stays zero,
            // so the copy carries the parameters with empty pulses.
            if (s.ComplexityTier > 0 && s.TargetRate_bps > threshold)
            {
                if (s.nFramesInPayloadBuf == 0)
                {
                    s.sNSQ_LBRR = s.sNSQ;
                    s.LBRRprevLastGainIndex = s.LastGainIndex;
                    // Only the packet's first gain is coded as an absolute index, so it alone is
                    // raised; the later ones are deltas and follow from it.
                    c.GainsIndices[0] = std::clamp(c.GainsIndices[0] + s.LBRR_GainIncreases, 0, N_LEVELS_QGAIN - 1);
                }
                GainsDequant(c.Gains_Q16, c.GainsIndices, s.LBRRprevLastGainIndex, s.nFramesInPayloadBuf);
                c.Seed = NoiseShapeQuantize(s, s.sNSQ_LBRR, c, xw, q);
            }
            else
                c.LTP_scaleIndex = 0;

            if (s.nFramesInPayloadBuf == 0)
                RangeEncInit(s.sRC_LBRR);
            EncodeParameters(s.sRC_LBRR, c, q, s.fs_kHz, s.frame_length, s.nFramesInPayloadBuf, typeOffsetPrev, s.vadFlag);

            // The main stream has not counted this frame yet, hence the + 1. In a 40 ms packet the
            // second frame gives 2 * 20 and closes the stream. After a coder error the count is 0.
            const int frames = s.sRC_LBRR.error ? 0 : s.nFramesInPayloadBuf + 1;
            if (frames * 20 >= s.PacketSize_ms)
            {
                RangeEncode(s.sRC_LBRR, LastFrame, SKP_Silk_FrameTermination_CDF);
                int nBytes = 0;
                RangeCoderGetLength(s.sRC_LBRR, nBytes);
                if (s.sRC_LBRR.error == 0 && nBytes <= MaxPayloadBytes)
                {
                    nBytes = RangeEncFinish(s.sRC_LBRR);
                    std::memcpy(out.payload, s.sRC_LBRR.buffer, static_cast<std::size_t>(nBytes));
                    out.nBytes = nBytes;
                }
            }
            else
                RangeEncode(s.sRC_LBRR, MoreFrames, SKP_Silk_FrameTermination_CDF);
            if (out.nBytes == 0)
                out.usage = 0; // nothing to carry

            // The seed and gains must be back in place before the main quantiser reads them.
            std::copy(gainsIndices, gainsIndices + NbSubframes, c.GainsIndices);
            std::copy(gains_Q16, gains_Q16 + NbSubframes, c.Gains_Q16);
            c.LTP_scaleIndex = ltpScaleIndex;
            c.Seed = frameSeed;
        }

        // Codes the terminator and copies the packet (and the FEC payload it carries) out.
        int FinishPacket(EncoderState& s, std::uint8_t* out, std::int16_t* nBytesOut, const LbrrOut& lbrr)
        {
            // LBRR_buffer is a ring of two: the oldest slot holds the copy made two packets ago,
            // the other one that of the previous packet. The terminator tells the decoder which of
            // them follows, and the oldest slot wins if both qualify.
            int ret = 0;
            const int next = (s.oldest_LBRR_idx + 1) & 1;
            int terminator = LastFrame;
            int source = -1;
            if (s.LBRR_buffer[next].usage == 1)
            {
                terminator = LbrrOffset1;
                source = next;
            }
            if (s.LBRR_buffer[s.oldest_LBRR_idx].usage == 2)
            {
                terminator = LbrrOffset2;
                source = s.oldest_LBRR_idx;
            }
            RangeEncode(s.sRC, terminator, SKP_Silk_FrameTermination_CDF);
            int nBytes = 0;
            RangeCoderGetLength(s.sRC, nBytes);
            // On entry *nBytesOut is the room, on return the length written.
            if (*nBytesOut < nBytes)
            {
                *nBytesOut = 0;
                ret = SKP_SILK_ENC_PAYLOAD_BUF_TOO_SHORT;
            }
            else
            {
                nBytes = RangeEncFinish(s.sRC);
                std::memcpy(out, s.sRC.buffer, static_cast<std::size_t>(nBytes));
                if (source >= 0 && *nBytesOut >= nBytes + s.LBRR_buffer[source].nBytes)
                {
                    std::memcpy(out + nBytes, s.LBRR_buffer[source].payload,
                        static_cast<std::size_t>(s.LBRR_buffer[source].nBytes));
                    nBytes += s.LBRR_buffer[source].nBytes;
                }
                *nBytesOut = static_cast<std::int16_t>(nBytes);
            }

            // Replaces the oldest slot only now, since it may just have been the source of the
            // copy above. This also happens when the packet was dropped, so the next frame starts
            // a new packet either way.
            LbrrSlot& slot = s.LBRR_buffer[s.oldest_LBRR_idx];
            std::memcpy(slot.payload, lbrr.payload, static_cast<std::size_t>(lbrr.nBytes));
            slot.nBytes = lbrr.nBytes;
            slot.usage = lbrr.usage;
            s.oldest_LBRR_idx = (s.oldest_LBRR_idx + 1) & 1;
            s.nFramesInPayloadBuf = 0;
            return ret;
        }
    }

    int EncodeFrame(EncoderState& s, std::uint8_t* out, std::int16_t* nBytesOut)
    {
        const int fl = s.frame_length;
        // Read before the output length is cleared in the next statement.
        const int capacity = *nBytesOut;
        *nBytesOut = 0;
        EncoderControl c;
        // Cycles through 0 to 3.
        c.Seed = s.frameCounter++ & 3;

        // Voice activity and band qualities on the frame as it came in.
        VadGetSaQ8(s.sVAD, s.speech_activity_Q8, s.input_quality_bands_Q15, s.input_tilt_Q15, s.inputBuf, fl);
        // The VAD has to run first: HpVariableCutoff below reads this activity and the band
        // qualities, together with the type and lag of the previous frame.
        s.speech_activity = s.speech_activity_Q8 / 256.0f;
        for (int b = 0; b < VadBands; ++b)
            c.input_quality_bands[b] = s.input_quality_bands_Q15[b] / 32768.0f;
        c.input_tilt = s.input_tilt_Q15 / 32768.0f;

        std::int16_t hp[MaxFrameLength];
        HpVariableCutoff(s, hp, s.inputBuf, fl);
        LpTransition(s.sLP, hp, fl);

        // The frame coded now lags the input by the shaping look-ahead.
        float* xFrame = s.x_buf + fl;
        // With fl 320 and la_shape 80 the new samples fill x_buf[400..719], while the frame coded
        // now is x_buf[320..639].
        for (int i = 0; i < fl; ++i)
            xFrame[s.la_shape + i] = hp[i];
        // Eight evenly spaced nudges, four up and four down, so they add up to zero.
        for (int i = 0; i < 8; ++i)
            xFrame[s.la_shape + i * (fl >> 3)] += (i & 2) ? -1e-6f : 1e-6f; // keeps denormals away

        float res[2 * MaxFrameLength + MaxLaPitch];
        // res runs parallel to x_buf, so res + fl lines up with xFrame.
        FindPitchLags(s, c, res, s.x_buf);
        NoiseShapeAnalysis(s, c, res + fl, xFrame);
        float xw[MaxFrameLength];
        Prefilter(s, c, xw, xFrame);
        FindPredCoefs(s, c, res, xFrame);
        ProcessGains(s, c);

        LbrrOut lbrr;
        EncodeLbrr(s, c, xw, lbrr);

        std::int32_t q[MaxFrameLength];
        // The quantiser returns the seed that goes into the bitstream, so the parameters can be
        // coded only after it.
        c.Seed = NoiseShapeQuantize(s, s.sNSQ, c, xw, q);

        // DTX: after a run of inactive frames nothing needs to be sent for a while.
        if (s.speech_activity < SpeechActivityDtxThreshold)
        {
            s.vadFlag = 0;
            ++s.noSpeechCounter;
            // Inactive frames 1 to 5 are normal, 6 to 25 set inDTX and the 26th clears it for one
            // frame. The counter then restarts at 5, so the next inactive frame sets the flag
            // again. It is only a flag here: the frame is coded in either case.
            if (s.noSpeechCounter > NoSpeechFramesBeforeDtx)
                s.inDTX = 1;
            if (s.noSpeechCounter > MaxConsecutiveDtx + NoSpeechFramesBeforeDtx)
            {
                s.noSpeechCounter = NoSpeechFramesBeforeDtx;
                s.inDTX = 0;
            }
        }
        else
        {
            s.noSpeechCounter = 0;
            s.inDTX = 0;
            s.vadFlag = 1;
        }

        if (s.nFramesInPayloadBuf == 0)
        {
            RangeEncInit(s.sRC);
            // Byte counts start anew with each packet, so the reference for the channel estimate
            // does too.
            s.nBytesOutPrev = 0;
        }
        EncodeParameters(s.sRC, c, q, s.fs_kHz, fl, s.nFramesInPayloadBuf, s.typeOffsetPrev, s.vadFlag);

        s.lastCtrl = c;
        std::copy(q, q + fl, s.lastPulses);

        // Moves the coded frame into the look-back part and keeps the look-ahead as the start of
        // the next frame. The ranges overlap when la_shape is above 0, hence memmove.
        std::memmove(s.x_buf, s.x_buf + fl, sizeof(float) * static_cast<std::size_t>(fl + s.la_shape));
        s.prev_sigtype = c.sigtype;
        s.prevLag = c.pitchL[NbSubframes - 1];
        s.first_frame_after_reset = 0;

        int ret = 0;
        int n = 0;
        // A zero count drops the packet in progress and makes the next frame initialise the coder
        // again.
        if (s.sRC.error)
            s.nFramesInPayloadBuf = 0;
        else
            ++s.nFramesInPayloadBuf;

        if (s.nFramesInPayloadBuf * 20 >= s.PacketSize_ms)
        {
            std::int16_t room = static_cast<std::int16_t>(capacity);
            ret = FinishPacket(s, out, &room, lbrr);
            *nBytesOut = room;
            n = room;
        }
        else
        {
            if (s.nFramesInPayloadBuf > 0)
                RangeEncode(s.sRC, MoreFrames, SKP_Silk_FrameTermination_CDF);
            RangeCoderGetLength(s.sRC, n);
        }
        // Checked again because coding the terminator can also overflow the buffer.
        if (s.sRC.error)
        {
            s.nFramesInPayloadBuf = 0;
            *nBytesOut = 0;
            ret = SKP_SILK_ENC_INTERNAL_ERROR;
        }

        // Channel buffer estimate: how far the sent bytes run ahead of the target rate.
        s.BufferedInChannel_ms += 8000.0f * static_cast<float>(n - s.nBytesOutPrev) / s.TargetRate_bps - 20.0f;
        // At 24000 bps, 60 new bytes take 20 ms to send and leave the estimate unchanged; 90 bytes
        // add 10 ms.
        s.BufferedInChannel_ms = std::clamp(s.BufferedInChannel_ms, 0.0f, 100.0f);
        s.nBytesOutPrev = n;
        // The cap leaves room for the next + 20, so the sum cannot overflow.
        if (s.speech_activity > WbDetectActivityThreshold)
            s.sSWBdetect.ActiveSpeech_ms = std::min(s.sSWBdetect.ActiveSpeech_ms + 20, INT32_MAX - 20);
        return ret;
    }
}
