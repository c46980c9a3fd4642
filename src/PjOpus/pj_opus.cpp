/*
 * Wraps libopus as a self-contained pjmedia codec factory offering one description, 16 kHz mono.
 * pj_opus_init builds a shared home and registers the factory; alloc then hands out a new or
 * recycled codec, and open sets up its encoder and decoder in the codec's own pool. Parse splits a
 * packet into frames that all point at the whole packet and carry a tag and an index in bit_info;
 * decode uses these to decode the packet once and hand out slices of it. The home is shared state
 * under its mutex and goes when the factory is destroyed and no codec is out.
 */
#include "PjOpus/pj_opus.h"

#include <algorithm>
#include <cstring>

#include <opus/opus.h>
#include <pjlib.h>
#include <pjmedia-codec/types.h>
#include <iterator>

namespace PjOpus
{
    namespace
    {
        const char* const THIS_FILE = "pj_opus";
        // Samples per channel of the decode buffer: one packet of up to 120 ms at 16 kHz.
        constexpr unsigned c_decBufSamples = 1920;

        // What one registration made: the pool that holds every codec object and private
        // record handed out, its mutex and the list of released codecs. pjmedia may still hold
        // codecs when it destroys the factory, so the home goes only with the last of them.
        struct opus_codec_home
        {
            // The home record is itself allocated from this pool, so releasing the pool ends the
            // home too.
            pj_pool_t* pool;
            // Guards codec_list, codecs_out and retired.
            pj_mutex_t* mutex;
            pjmedia_endpt* endpt;
            // Head of a circular pj_list, not a usable codec. Released codecs wait here with their
            // private record still attached.
            pjmedia_codec codec_list;
            unsigned codecs_out;    // handed out and not given back
            pj_bool_t retired;      // the factory was destroyed
        };

        struct opus_private
        {
            // Set once when the record is made and kept by forget_call, so a codec finds its way
            // back even after the factory has dropped this home.
            opus_codec_home* home;
            // Made at alloc and released at dealloc. The encoder, the decoder and dec_buf all lie
            // in it.
            pj_pool_t* pool;
            // Zero until open, which is how sample_bytes shows that no format is set.
            pj_uint8_t bytes_per_sample;
            unsigned channels;
            unsigned clock_rate;
            pj_bool_t enc_ready;
            OpusEncoder* enc;
            pj_bool_t dec_ready;
            OpusDecoder* dec;
            // Interleaved samples of the packet decoded last; later frames of that packet are
            // copied from here.
            pj_int16_t* dec_buf;
            // Valid bytes in dec_buf over all channels, not samples; 0 after a failed decode.
            int dec_len;
            unsigned dec_buf_size;
            // Per channel, at clock_rate, for one frame of the packet in dec_buf.
            unsigned samples_per_frame;
            unsigned frames_in_packet;
            pj_uint32_t last_packet_tag;
            pj_bool_t has_packet;    // dec_buf holds the packet of last_packet_tag
            pj_uint8_t parse_count;  // tells consecutive packets apart in the tag
        };

        pj_status_t opus_test_alloc(pjmedia_codec_factory* factory, const pjmedia_codec_info* info);
        pj_status_t opus_default_attr(pjmedia_codec_factory* factory, const pjmedia_codec_info* info,
                                      pjmedia_codec_param* attr);
        pj_status_t opus_enum_codecs(pjmedia_codec_factory* factory, unsigned* count, pjmedia_codec_info codecs[]);
        pj_status_t opus_alloc_codec(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                                     pjmedia_codec** p_codec);
        pj_status_t opus_dealloc_codec(pjmedia_codec_factory* factory, pjmedia_codec* codec);
        pj_status_t opus_factory_destroy();

        pj_status_t opus_codec_init(pjmedia_codec*, pj_pool_t*) { return PJ_SUCCESS; }
        pj_status_t opus_codec_open(pjmedia_codec* codec, pjmedia_codec_param* attr);
        pj_status_t opus_codec_close(pjmedia_codec* codec);
        pj_status_t opus_codec_modify(pjmedia_codec*, const pjmedia_codec_param*) { return PJ_SUCCESS; }
        pj_status_t opus_codec_parse(pjmedia_codec* codec, void* pkt, pj_size_t pkt_size, const pj_timestamp* ts,
                                     unsigned* frame_cnt, pjmedia_frame frames[]);
        pj_status_t opus_codec_encode(pjmedia_codec* codec, const struct pjmedia_frame* input,
                                      unsigned output_buf_len, struct pjmedia_frame* output);
        pj_status_t opus_codec_decode(pjmedia_codec* codec, const struct pjmedia_frame* input,
                                      unsigned output_buf_len, struct pjmedia_frame* output);
        pj_status_t opus_codec_recover(pjmedia_codec* codec, unsigned output_buf_len, struct pjmedia_frame* output);

        // Filled by position, so the order must follow the members of pjmedia's struct.
        pjmedia_codec_factory_op opus_factory_op = {
            &opus_test_alloc, &opus_default_attr, &opus_enum_codecs,
            &opus_alloc_codec, &opus_dealloc_codec, &opus_factory_destroy,
        };

        pjmedia_codec_op opus_op = {
            &opus_codec_init, &opus_codec_open, &opus_codec_close, &opus_codec_modify,
            &opus_codec_parse, &opus_codec_encode, &opus_codec_decode, &opus_codec_recover, nullptr,
        };

        // A static object, so home starts out null and the first pj_opus_init goes ahead.
        struct opus_factory_t
        {
            pjmedia_codec_factory base;
            opus_codec_home* home;    // null while not registered
        } opus_factory;

        // Forgets every state of the codec's last call: what pointed into its pool (released
        // with it) and what the open and decodes set. Only the home stays.
        void forget_call(opus_private* opus)
        {
            opus_codec_home* home = opus->home;
            pj_bzero(opus, sizeof(*opus));
            opus->home = home;
        }

        // Bytes of one sample of every channel; 0 before open.
        unsigned sample_bytes(const opus_private* opus)
        {
            return opus->bytes_per_sample * opus->channels;
        }

        // The mutex has to be destroyed before the pool holding its memory. The home lies in the
        // same pool, so nothing may touch it after this call, and the caller must not hold the
        // mutex.
        void release_home(opus_codec_home* home)
        {
            pj_pool_t* pool = home->pool;
            pj_mutex_destroy(home->mutex);
            pj_pool_release(pool);
        }

        // Case does not matter here: "OPUS" matches as well.
        bool NameIsOpus(const pj_str_t& name)
        {
            const pj_str_t opus = pj_str(const_cast<char*>("opus"));
            return pj_stricmp(&name, &opus) == 0;
        }

        // Reads leading decimal digits and stops at the first other character, so text that starts
        // with no digit gives 0.
        unsigned long ToUnsigned(const pj_str_t& s)
        {
            return pj_strtoul(&s);
        }
    }

    pj_status_t pj_opus_init(pjmedia_endpt* endpt)
    {
        // While a home exists a further call changes nothing, so there is at most one registration
        // at a time.
        if (opus_factory.home != nullptr) return PJ_SUCCESS;

        // A failed init keeps nothing, so that a later one registers afresh.
        pjmedia_codec_mgr* mgr = endpt != nullptr ? pjmedia_endpt_get_codec_mgr(endpt) : nullptr;
        if (!mgr) return PJ_EINVALIDOP;

        opus_factory.base.op = &opus_factory_op;
        opus_factory.base.factory_data = nullptr;

        pj_pool_t* pool = pjmedia_endpt_create_pool(endpt, "opus codecs", 4000, 4000);
        if (!pool) return PJ_ENOMEM;
        // Zeroed memory gives the right start: no codecs out and not retired.
        auto* home = PJ_POOL_ZALLOC_T(pool, opus_codec_home);
        home->pool = pool;
        home->endpt = endpt;
        pj_list_init(&home->codec_list);
        pj_status_t status = pj_mutex_create_simple(pool, "opus codecs", &home->mutex);
        if (status != PJ_SUCCESS)
        {
            // The mutex does not exist yet, so release_home would be wrong here; releasing the
            // pool takes the home with it.
            pj_pool_release(pool);
            return status;
        }
        PJ_LOG(5, (THIS_FILE, "Init opus"));
        // Set before the registration, because default_attr and alloc refuse to work while home is
        // null. A failed registration takes it back.
        opus_factory.home = home;
        status = pjmedia_codec_mgr_register_factory(mgr, &opus_factory.base);
        if (status != PJ_SUCCESS)
        {
            // Cleared before the release, so that the factory does not keep a pointer to a home
            // that is gone.
            opus_factory.home = nullptr;
            release_home(home);
            return status;
        }
        PJ_LOG(5, (THIS_FILE, "Init opus > DONE"));
        return PJ_SUCCESS;
    }

    namespace
    {
        // The codec manager goes with its endpoint: a later endpoint can register the factory
        // again. Codecs that pjmedia still holds keep their home until they are given back.
        pj_status_t opus_factory_destroy()
        {
            opus_codec_home* home = opus_factory.home;
            // From here on alloc refuses, and a later pj_opus_init builds a new home even if the
            // old one still has codecs out.
            opus_factory.home = nullptr;
            if (home == nullptr) return PJ_SUCCESS;
            pj_mutex_lock(home->mutex);
            home->retired = PJ_TRUE;
            // Read under the same lock in which dealloc tests retired, so one side alone releases
            // the home. With two codecs out this sees 2 and leaves it; the dealloc that brings the
            // count to 0 finds retired set and releases it.
            const bool last = home->codecs_out == 0;
            pj_mutex_unlock(home->mutex);
            // Done after the unlock, since release_home destroys the mutex.
            if (last) release_home(home);
            return PJ_SUCCESS;
        }

        // Checks type, name and rate only; the channel count and payload type play no part.
        pj_status_t opus_test_alloc(pjmedia_codec_factory* factory, const pjmedia_codec_info* info)
        {
            PJ_ASSERT_RETURN(factory == &opus_factory.base, PJ_EINVAL);
            static const unsigned c_rates[] = {8000, 12000, 16000, 24000, 48000};
            if (info->type == PJMEDIA_TYPE_AUDIO && NameIsOpus(info->encoding_name) &&
                std::find(std::begin(c_rates), std::end(c_rates), info->clock_rate) != std::end(c_rates))
                return PJ_SUCCESS;
            return PJMEDIA_CODEC_EUNSUP;
        }

        // Gives the same 16 kHz mono format as opus_enum_codecs; only the payload type is taken
        // from info. The home must exist, as its pool holds the fmtp text.
        pj_status_t opus_default_attr(pjmedia_codec_factory* factory, const pjmedia_codec_info* info,
                                      pjmedia_codec_param* attr)
        {
            PJ_ASSERT_RETURN(factory == &opus_factory.base, PJ_EINVAL);
            PJ_ASSERT_RETURN(opus_factory.home != nullptr, PJ_EINVALIDOP);
            pj_pool_t* pool = opus_factory.home->pool;
            pj_bzero(attr, sizeof(*attr));
            attr->info.clock_rate = 16000;
            attr->info.channel_cnt = 1;
            attr->info.avg_bps = 20000;
            attr->info.max_bps = 30000;
            attr->info.max_rx_frame_size = 450;
            attr->info.frm_ptime = 20;
            attr->info.pcm_bits_per_sample = 16;
            attr->info.pt = static_cast<pj_uint8_t>(info->pt);
            attr->setting.frm_per_pkt = 1;
            attr->setting.vad = 0;
            attr->setting.plc = 1;
            attr->setting.dec_fmtp.cnt = 1;
            pj_strdup2(pool, &attr->setting.dec_fmtp.param[0].name, "maxcodedaudiobandwidth");
            char rate[16];
            pj_ansi_snprintf(rate, sizeof(rate), "%u", attr->info.clock_rate);
            // A pj_str_t only points at its text and rate is a local array, so the digits are
            // copied into the home's pool, where they outlast this call.
            pj_strdup2(pool, &attr->setting.dec_fmtp.param[0].val, rate);
            return PJ_SUCCESS;
        }

        // On entry count is the capacity of the array and must be at least 1; one entry is written
        // whatever the capacity.
        pj_status_t opus_enum_codecs(pjmedia_codec_factory*, unsigned* count, pjmedia_codec_info codecs[])
        {
            PJ_LOG(5, (THIS_FILE, "opus enum codecs"));
            PJ_ASSERT_RETURN(codecs && *count > 0, PJ_EINVAL);
            pj_bzero(&codecs[0], sizeof(codecs[0]));
            codecs[0].type = PJMEDIA_TYPE_AUDIO;
            codecs[0].pt = 104;
            codecs[0].encoding_name = pj_str(const_cast<char*>("opus"));
            codecs[0].clock_rate = 16000;
            codecs[0].channel_cnt = 1;
            *count = 1;
            return PJ_SUCCESS;
        }

        // Takes a released codec when there is one and otherwise makes one in the home's pool.
        // Pool memory is not given back piece by piece, so recycling keeps the home from growing
        // with each call.
        pj_status_t opus_alloc_codec(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                                     pjmedia_codec** p_codec)
        {
            PJ_ASSERT_RETURN(factory && id && p_codec, PJ_EINVAL);
            PJ_ASSERT_RETURN(factory == &opus_factory.base, PJ_EINVAL);
            opus_codec_home* home = opus_factory.home;
            PJ_ASSERT_RETURN(home != nullptr, PJ_EINVALIDOP);

            pj_mutex_lock(home->mutex);
            pjmedia_codec* codec = nullptr;
            if (!pj_list_empty(&home->codec_list))
            {
                codec = home->codec_list.next;
                pj_list_erase(codec);
            }
            else
            {
                codec = PJ_POOL_ZALLOC_T(home->pool, pjmedia_codec);
                if (codec != nullptr)
                {
                    codec->op = &opus_op;
                    codec->factory = factory;
                    auto* fresh = PJ_POOL_ZALLOC_T(home->pool, opus_private);
                    if (fresh != nullptr) fresh->home = home;
                    codec->codec_data = fresh;
                    // Without its private record the codec is useless, so it counts as a failed
                    // allocation and is not handed out.
                    if (fresh == nullptr) codec = nullptr;
                }
            }
            // Counted before the lock is left, so a factory destroy that comes next sees the codec
            // as out and keeps the home.
            if (codec != nullptr) ++home->codecs_out;
            pj_mutex_unlock(home->mutex);
            // Tested after the unlock, because the macro returns and would otherwise leave the
            // mutex locked.
            PJ_ASSERT_RETURN(codec != nullptr, PJ_ENOMEM);

            auto* opus = static_cast<opus_private*>(codec->codec_data);
            // A recycled codec starts unopened and with no decoded packet, like a new one.
            forget_call(opus);
            // A pool of its own lets dealloc free everything one call used while the codec object
            // stays for the next.
            opus->pool = pjmedia_endpt_create_pool(home->endpt, "opuscodec", 512, 512);
            if (opus->pool == nullptr)
            {
                pj_mutex_lock(home->mutex);
                // Undoes the steps above: the codec waits in the list for the next alloc, and the
                // count no longer includes it.
                pj_list_push_back(&home->codec_list, codec);
                --home->codecs_out;
                pj_mutex_unlock(home->mutex);
                return PJ_ENOMEM;
            }
            *p_codec = codec;
            return PJ_SUCCESS;
        }

        // Ends one use of a codec: its own pool is released and the codec object returns to the
        // home's list. It works for codecs that were never opened or not closed, and the last one
        // back releases a retired home.
        pj_status_t opus_dealloc_codec(pjmedia_codec_factory* factory, pjmedia_codec* codec)
        {
            PJ_ASSERT_RETURN(factory && codec, PJ_EINVAL);
            PJ_ASSERT_RETURN(factory == &opus_factory.base, PJ_EINVAL);
            auto* opus = static_cast<opus_private*>(codec->codec_data);
            if (opus->enc_ready || opus->dec_ready)
            {
                opus->enc_ready = PJ_FALSE;
                opus->dec_ready = PJ_FALSE;
                PJ_LOG(5, (THIS_FILE, "OPUS codec closed"));
            }
            // Saved first, because forget_call zeroes the field.
            pj_pool_t* pool = opus->pool;
            // Encoder, decoder and decode buffer lie in the pool released below.
            forget_call(opus);
            // The codec goes back to the home it came from, which may be retired by now.
            opus_codec_home* home = opus->home;
            pj_mutex_lock(home->mutex);
            pj_list_push_back(&home->codec_list, codec);
            --home->codecs_out;
            // Worked out under the lock, together with the count it depends on. With the factory
            // still registered retired is false, and a count of 0 keeps the home.
            const bool last = home->retired && home->codecs_out == 0;
            pj_mutex_unlock(home->mutex);
            // Uses the saved pointer: once the mutex is free another alloc may already have taken
            // this codec and given it a new pool.
            if (pool) pj_pool_release(pool);
            // Has to be the last step, since the codec and its private record lie in the home's
            // pool.
            if (last) release_home(home);
            return PJ_SUCCESS;
        }

        // Needs a codec fresh from alloc or closed since its last open. It sets up the encoder,
        // applies the fmtp settings to it, then sets up the decoder and its buffer; each has its
        // own ready flag.
        pj_status_t opus_codec_open(pjmedia_codec* codec, pjmedia_codec_param* attr)
        {
            PJ_ASSERT_RETURN(codec && attr, PJ_EINVAL);
            auto* opus = static_cast<opus_private*>(codec->codec_data);
            pj_assert(opus != nullptr);
            pj_assert(opus->enc_ready == 0 && opus->dec_ready == 0);

            PJ_LOG(4, (THIS_FILE, "Clock rate is %d ", attr->info.clock_rate));
            opus->clock_rate = attr->info.clock_rate;
            const int channels = static_cast<int>(attr->info.channel_cnt);
            // libopus reads and writes 16-bit samples only; every size below counts on it.
            if (attr->info.pcm_bits_per_sample != 16)
            {
                PJ_LOG(1, (THIS_FILE, "Unsupported bits per sample : %u", attr->info.pcm_bits_per_sample));
                return PJ_EINVAL;
            }

            // libopus is given memory from the codec's pool instead of allocating its own, so
            // there is no destroy call to match; releasing the pool is enough.
            opus->enc = static_cast<OpusEncoder*>(pj_pool_zalloc(opus->pool, opus_encoder_get_size(channels)));
            // A failed allocation is turned into OPUS_ALLOC_FAIL so that one test below covers
            // both failures.
            int err = opus->enc ? opus_encoder_init(opus->enc, static_cast<opus_int32>(opus->clock_rate), channels,
                                                    OPUS_APPLICATION_VOIP)
                                : OPUS_ALLOC_FAIL;
            if (err != OPUS_OK)
            {
                PJ_LOG(1, (THIS_FILE, "Unable to init encoder : %d", err));
                return PJ_EINVAL;
            }
            // The libopus scale runs from 0 to 10, so a low value favours processor time over
            // quality.
            opus_encoder_ctl(opus->enc, OPUS_SET_COMPLEXITY(2));
            opus_encoder_ctl(opus->enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));

            // Every parameter is read; one does not hide those after it.
            const pjmedia_codec_fmtp& fmtp = attr->setting.enc_fmtp;
            for (unsigned i = 0; i < fmtp.cnt; ++i)
            {
                const pj_str_t& name = fmtp.param[i].name;
                const unsigned long value = ToUnsigned(fmtp.param[i].val);
                const pj_str_t fec = pj_str(const_cast<char*>("useinbandfec"));
                const pj_str_t rate = pj_str(const_cast<char*>("maxaveragebitrate"));
                const pj_str_t bw = pj_str(const_cast<char*>("maxcodedaudiobandwidth"));
                const pj_str_t dtx = pj_str(const_cast<char*>("usedtx"));
                if (pj_stricmp(&name, &fec) == 0)
                {
                    opus_encoder_ctl(opus->enc, OPUS_SET_INBAND_FEC(static_cast<opus_int32>(value)));
                }
                else if (pj_stricmp(&name, &rate) == 0)
                {
                    // Values outside 6000 to 510000 are ignored and the encoder keeps the bitrate
                    // it has: 64000 is set, 5000 is not.
                    if (value >= 6000 && value <= 510000)
                        opus_encoder_ctl(opus->enc, OPUS_SET_BITRATE(static_cast<opus_int32>(value)));
                }
                else if (pj_stricmp(&name, &bw) == 0)
                {
                    // The value is a sample rate, and the smallest band that covers it becomes the
                    // limit: 14000 gives wideband. Above 48000 band stays 0 and the encoder's
                    // limit is left alone.
                    int band = 0;
                    if (value <= 8000) band = OPUS_BANDWIDTH_NARROWBAND;
                    else if (value <= 12000) band = OPUS_BANDWIDTH_MEDIUMBAND;
                    else if (value <= 16000) band = OPUS_BANDWIDTH_WIDEBAND;
                    else if (value <= 24000) band = OPUS_BANDWIDTH_SUPERWIDEBAND;
                    else if (value <= 48000) band = OPUS_BANDWIDTH_FULLBAND;
                    if (band != 0) opus_encoder_ctl(opus->enc, OPUS_SET_MAX_BANDWIDTH(band));
                }
                else if (pj_stricmp(&name, &dtx) == 0)
                {
                    opus_encoder_ctl(opus->enc, OPUS_SET_DTX(static_cast<opus_int32>(value)));
                }
            }
            opus->enc_ready = PJ_TRUE;

            opus->bytes_per_sample = static_cast<pj_uint8_t>(attr->info.pcm_bits_per_sample / 8);
            opus->channels = static_cast<unsigned>(channels);
            // The decoder writes its samples interleaved: room for every channel.
            opus->dec_buf_size = c_decBufSamples * sample_bytes(opus);
            opus->dec_buf = static_cast<pj_int16_t*>(pj_pool_zalloc(opus->pool, opus->dec_buf_size));
            opus->dec = static_cast<OpusDecoder*>(pj_pool_zalloc(opus->pool, opus_decoder_get_size(channels)));
            err = (opus->dec && opus->dec_buf) ? opus_decoder_init(opus->dec, static_cast<opus_int32>(opus->clock_rate),
                                                                   channels)
                                               : OPUS_ALLOC_FAIL;
            if (err != OPUS_OK)
            {
                PJ_LOG(1, (THIS_FILE, "Unable to init decoder : %d", err));
                return PJ_EINVAL;
            }
            opus->dec_ready = PJ_TRUE;
            // Makes the first decode start from its packet and not from an empty buffer.
            opus->has_packet = PJ_FALSE;
            return PJ_SUCCESS;
        }

        // Only drops the ready flags, after which encode, decode and recover return PJ_EINVALIDOP.
        // The memory stays in the codec's pool until dealloc.
        pj_status_t opus_codec_close(pjmedia_codec* codec)
        {
            auto* opus = static_cast<opus_private*>(codec->codec_data);
            opus->enc_ready = PJ_FALSE;
            opus->dec_ready = PJ_FALSE;
            PJ_LOG(5, (THIS_FILE, "OPUS codec closed"));
            return PJ_SUCCESS;
        }

        // Splits nothing physically: each frame points at the whole packet and differs only in
        // timestamp and in the index kept in bit_info. The packet buffer therefore has to stay
        // unchanged until its frames are copied or decoded. On entry frame_cnt is the capacity of
        // frames, on return the number filled.
        pj_status_t opus_codec_parse(pjmedia_codec* codec, void* pkt, pj_size_t pkt_size, const pj_timestamp* ts,
                                     unsigned* frame_cnt, pjmedia_frame frames[])
        {
            PJ_ASSERT_RETURN(frame_cnt, PJ_EINVAL);
            auto* opus = static_cast<opus_private*>(codec->codec_data);
            const auto* data = static_cast<const unsigned char*>(pkt);
            unsigned char toc = 0;
            // An Opus packet holds at most 48 frames, and opus_packet_parse expects arrays of that
            // size.
            const unsigned char* fp[48];
            opus_int16 fs[48];
            int offset = 0;
            const int count = opus_packet_parse(data, static_cast<opus_int32>(pkt_size), &toc, fp, fs, &offset);
            if (count < 0)
            {
                // A packet libopus refuses gives no frames.
                *frame_cnt = 0;
                return PJMEDIA_CODEC_EBADBITSTREAM;
            }
            // Samples per channel of one frame: 20 ms at 16000 gives 320.
            const int spf = opus_packet_get_samples_per_frame(data, static_cast<opus_int32>(opus->clock_rate));
            // Never more entries than the caller's array holds.
            const unsigned n = std::min(static_cast<unsigned>(count), *frame_cnt);
            *frame_cnt = n;
            if (n == 0) return PJ_SUCCESS;

            // Wraps from 255 to 0. Neighbouring packets still differ, even when they carry the
            // same timestamp.
            ++opus->parse_count;
            // The upper 16 bits are the low half of the timestamp, the next 8 the parse count, and
            // the low 8 stay free for the index. Timestamp 0x12345 with count 3 gives 0x23450300,
            // and the frame with index 2 gets 0x23450302.
            const pj_uint32_t tag = (static_cast<pj_uint32_t>(ts->u32.lo & 0xFFFF) << 16) |
                                    (static_cast<pj_uint32_t>(opus->parse_count) << 8);
            for (unsigned i = 0; i < n; ++i)
            {
                frames[i].type = PJMEDIA_FRAME_TYPE_AUDIO;
                frames[i].buf = pkt;
                frames[i].size = pkt_size;
                // Each frame starts where the one before it ends: with a packet at 1000 and 320
                // samples a frame, they are at 1000, 1320 and 1640.
                frames[i].timestamp.u64 = ts->u64 + static_cast<pj_uint64_t>(i) * static_cast<pj_uint64_t>(spf);
                // The index is at most 47, so it cannot spill into the parse count.
                frames[i].bit_info = tag | i;
            }
            return PJ_SUCCESS;
        }

        pj_status_t opus_codec_encode(pjmedia_codec* codec, const struct pjmedia_frame* input,
                                      unsigned output_buf_len, struct pjmedia_frame* output)
        {
            PJ_ASSERT_RETURN(codec && input && output, PJ_EINVAL);
            auto* opus = static_cast<opus_private*>(codec->codec_data);
            // Set early, so that the failures below leave an empty output.
            output->size = 0;
            // No encoder (and no sample size) before open.
            if (!opus->enc_ready || sample_bytes(opus) == 0) return PJ_EINVALIDOP;
            // Samples per channel: libopus reads that many of every channel.
            const int frameSize = static_cast<int>(input->size / sample_bytes(opus));
            const int res = opus_encode(opus->enc, static_cast<const opus_int16*>(input->buf), frameSize,
                                        static_cast<unsigned char*>(output->buf), static_cast<opus_int32>(output_buf_len));
            if (res >= 0)
            {
                output->size = static_cast<pj_size_t>(res);
                output->type = PJMEDIA_FRAME_TYPE_AUDIO;
                output->timestamp = input->timestamp;
                return PJ_SUCCESS;
            }
            PJ_LOG(1, (THIS_FILE, "Impossible to encode packet %d", res));
            // Translates libopus errors into pjmedia's; a code not listed becomes PJMEDIA_ERROR.
            switch (res)
            {
            case OPUS_ALLOC_FAIL:
            case OPUS_INTERNAL_ERROR: return PJMEDIA_CODEC_EFAILED;
            case OPUS_INVALID_STATE: return PJ_EINVALIDOP;
            case OPUS_UNIMPLEMENTED: return PJ_ENOTSUP;
            case OPUS_INVALID_PACKET: return PJMEDIA_CODEC_EBADBITSTREAM;
            case OPUS_BUFFER_TOO_SMALL: return PJMEDIA_CODEC_EPCMTOOSHORT;
            case OPUS_BAD_ARG: return PJ_EINVAL;
            default: return PJMEDIA_ERROR;
            }
        }

        // Gives out one frame of a packet. With three frames, index 0 decodes the whole packet
        // into dec_buf, and 1 and 2 are copied from there without running the decoder again, which
        // would disturb its state. If frame 0 never arrives, the changed tag makes frame 1 trigger
        // the decoding.
        pj_status_t opus_codec_decode(pjmedia_codec* codec, const struct pjmedia_frame* input,
                                      unsigned output_buf_len, struct pjmedia_frame* output)
        {
            PJ_ASSERT_RETURN(codec && input && output_buf_len && output, PJ_EINVAL);
            auto* opus = static_cast<opus_private*>(codec->codec_data);
            // No decoder (and no decode buffer) before open.
            if (!opus->dec_ready || sample_bytes(opus) == 0)
            {
                output->type = PJMEDIA_FRAME_TYPE_NONE;
                output->size = 0;
                return PJ_EINVALIDOP;
            }
            const auto* data = static_cast<const unsigned char*>(input->buf);
            // Takes apart what opus_codec_parse put together: the tag names the packet, the low
            // byte the frame in it.
            const pj_uint32_t tag = input->bit_info & ~0xFFu;
            const unsigned index = input->bit_info & 0xFF;

            // A packet is decoded once, at the first of its frames asked for; a new packet
            // (index 0 or another tag) always afresh.
            if (!opus->has_packet || tag != opus->last_packet_tag || index == 0 || input->bit_info == 0)
            {
                // Cleared before decoding, so after a failure the next frame of the same packet
                // tries again instead of reading old samples.
                opus->has_packet = PJ_FALSE;
                opus->last_packet_tag = tag;
                opus->samples_per_frame = static_cast<unsigned>(std::max(
                    0, opus_packet_get_samples_per_frame(data, static_cast<opus_int32>(opus->clock_rate))));
                const int nb = opus_packet_get_nb_frames(data, static_cast<opus_int32>(input->size));
                // An error from libopus becomes 0 frames, which makes the range test below fail
                // for every index.
                opus->frames_in_packet = nb > 0 ? static_cast<unsigned>(nb) : 0;
                // The capacity is given per channel, not in bytes, and the final 0 asks for the
                // packet's own audio and not for its FEC data.
                const int res = opus_decode(opus->dec, data, static_cast<opus_int32>(input->size), opus->dec_buf,
                                            static_cast<int>(c_decBufSamples), 0);
                if (res <= 0)
                {
                    PJ_LOG(3, (THIS_FILE, "Failed to decode frame (err=%d)", res));
                    opus->dec_len = 0;
                }
                else
                {
                    // From samples per channel to bytes: 960 mono samples give 1920.
                    opus->dec_len = res * static_cast<int>(sample_bytes(opus));
                    opus->has_packet = PJ_TRUE;
                }
            }

            // In bytes over all channels. With 320 mono samples this is 640, and index 2 of three
            // frames ends at 3 * 640 = 1920, just inside a decoded length of 1920.
            const unsigned frameLen = opus->samples_per_frame * sample_bytes(opus);
            // The frame must lie inside the decoded samples.
            const bool inside = opus->dec_len != 0 && index < opus->frames_in_packet &&
                                (index + 1) * frameLen <= static_cast<unsigned>(opus->dec_len);
            if (inside)
            {
                // Nothing has been written to output at this point.
                if (output_buf_len < frameLen) return PJ_ETOOSMALL;
                // The offset counts 16-bit elements while frameLen counts bytes: index 2 with 320
                // mono samples starts at element 640, which is byte 1280.
                std::memcpy(output->buf, opus->dec_buf + index * opus->samples_per_frame * opus->channels, frameLen);
                output->type = PJMEDIA_FRAME_TYPE_AUDIO;
                output->size = frameLen;
                output->timestamp = input->timestamp;
                return PJ_SUCCESS;
            }
            output->type = PJMEDIA_FRAME_TYPE_NONE;
            // A failed decode also clears the caller's buffer pointer, so the caller has to set it
            // again before reusing the frame.
            output->buf = nullptr;
            output->size = 0;
            return PJMEDIA_CODEC_EFAILED;
        }

        // Fills a gap with audio that libopus derives from the decoder's state. dec_buf and its
        // tag are not touched, so remaining frames of the packet decoded last can still be copied
        // out afterwards.
        pj_status_t opus_codec_recover(pjmedia_codec* codec, unsigned output_buf_len, struct pjmedia_frame* output)
        {
            PJ_ASSERT_RETURN(codec && output, PJ_EINVAL);
            auto* opus = static_cast<opus_private*>(codec->codec_data);
            // No decoder (and no sample size) before open: nothing to conceal with.
            if (!opus->dec_ready || sample_bytes(opus) == 0)
            {
                output->type = PJMEDIA_FRAME_TYPE_NONE;
                output->size = 0;
                return PJ_EINVALIDOP;
            }
            // Samples per channel: libopus writes that many of every channel.
            const int frameSize = static_cast<int>(output_buf_len / sample_bytes(opus));
            // Null data with length 0 is how libopus is told that a packet was lost.
            const int res = opus_decode(opus->dec, nullptr, 0, static_cast<opus_int16*>(output->buf), frameSize, 0);
            if (res > 0)
            {
                output->type = PJMEDIA_FRAME_TYPE_AUDIO;
                output->size = static_cast<pj_size_t>(res) * sample_bytes(opus);
                return PJ_SUCCESS;
            }
            // No samples is not an error: the caller gets success with an empty frame of type
            // NONE.
            if (res == 0)
            {
                output->type = PJMEDIA_FRAME_TYPE_NONE;
                output->buf = nullptr;
                output->size = 0;
                return PJ_SUCCESS;
            }
            PJ_LOG(1, (THIS_FILE, "Failed to recover opus frame %d", res));
            return PJ_EINVAL;
        }
    }
}
