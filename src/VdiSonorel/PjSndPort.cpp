/*
 * Builds the engine's audio path: a sound port on the devices, and a conference that mixes the
 * ports added to it. AudioBridge creates the pool first, then the sound port, then the conference,
 * which takes its format from the sound port, connects to it and starts the device. PjConf keeps
 * its own list of slots beside pjmedia's, with the rules that decide who hears whom and the
 * adapters that must live as long as their slots. Added ports have to be removed before the bridge
 * is destroyed.
 */
#include "VdiSonorel/PjSndPort.h"

#include <algorithm>
#include <memory>

#include "ESS/Assert.h"
#include "PjShared/EndptPool.h"
#include "PjShared/MediaHandling.h"
#include "Utils/SafeRef.h"
#include "VdiSonorel/IAudioBridge.h"

namespace VdiSonorel
{
    using PjShared::PjPortConnectionRule;

    PjSndPort::PjSndPort(pj_pool_t* pPool, bool withCapture, int playbackDevId, int captureDevId) : m_pPool(pPool)
    {
        ESS_ASSERT(pPool);
        pjmedia_snd_port_param_default(&m_param);
        // The playback device's defaults supply the clock rate and the other format fields;
        // direction, device ids and frame size are then overwritten.
        const pj_status_t status = pjmedia_aud_dev_default_param(playbackDevId, &m_param.base);
        ESS_ASSERT(status == PJ_SUCCESS);

        m_param.base.dir = withCapture ? PJMEDIA_DIR_CAPTURE_PLAYBACK : PJMEDIA_DIR_PLAYBACK;
        m_param.base.rec_id = captureDevId;
        m_param.base.play_id = playbackDevId;
        // Ten milliseconds of samples: 16000 Hz gives 160, 44100 Hz gives 441.
        m_param.base.samples_per_frame = m_param.base.clock_rate * 10 / 1000;
        // Echo cancellation runs in the driver, so pjmedia's stays off. The device starts only once
        // the conference is connected (Start): pjmedia hands the port to the running audio thread
        // without a lock, so a device started first could read it half-published.
        m_param.options = PJMEDIA_SND_PORT_NO_AUTO_START;
        m_param.ec_options = 0;
        PJ_MEDIA_CHECK(pjmedia_snd_port_create2(m_pPool, &m_param, &m_pPort));
        ESS_ASSERT(m_pPort);
    }

    PjSndPort::~PjSndPort()
    {
        PJ_MEDIA_RELEASE(pjmedia_snd_port_destroy(m_pPort));
    }

    void PjSndPort::Start()
    {
        // The stream exists since the port's creation but stands still, because of the
        // no-auto-start option, until it is started here.
        pjmedia_aud_stream* pStream = pjmedia_snd_port_get_snd_stream(m_pPort);
        ESS_ASSERT(pStream);
        PJ_MEDIA_CHECK(pjmedia_aud_stream_start(pStream));
    }

    pj_pool_t* PjSndPort::Pool() const
    {
        ESS_ASSERT(m_pPool);
        return m_pPool;
    }

    PjConf::PjConf(PjSndPort& sndPort) : m_pPool(sndPort.Pool())
    {
        ESS_ASSERT(m_pPool);
        const pjmedia_aud_param& p = sndPort.Param().base;
        // Rate, channels and frame size are the sound port's own, so the master port can be
        // connected to it without conversion. PJMEDIA_CONF_NO_DEVICE keeps the conference from
        // opening a sound device itself.
        PJ_MEDIA_CHECK(pjmedia_conf_create(m_pPool, c_maxSlots, p.clock_rate, p.channel_count, p.samples_per_frame,
                                           p.bits_per_sample, PJMEDIA_CONF_NO_DEVICE, &m_pConf));
        ESS_ASSERT(m_pConf);
        try
        {
            pjmedia_port* pMasterPort = pjmedia_conf_get_master_port(m_pConf);
            ESS_ASSERT(pMasterPort);
            PJ_MEDIA_CHECK(pjmedia_snd_port_connect(sndPort.Get(), pMasterPort));
            sndPort.Start();
        }
        catch (...)
        {
            // A constructor that throws gets no destructor call, so the conference is destroyed
            // here. The sound port is disconnected first, since it outlives this failure and would
            // keep pointing at the master port.
            pjmedia_snd_port_disconnect(sndPort.Get());
            pjmedia_conf_destroy(m_pConf);
            throw;
        }
        // The master port occupies its slot from the conference's creation and never passes
        // through AddPort, so it is entered by hand for later ports to be matched against.
        m_slots.push_back({PjShared::c_soundCardConfSlot, PjPortConnectionRule(PjPortConnectionRule::c_soundCard), nullptr});
    }

    PjConf::~PjConf()
    {
        // Each added port must have gone through RemovePort by now; only the entry made in the
        // constructor remains.
        ESS_ASSERT(m_slots.size() == 1);
        ESS_ASSERT(m_slots.front().m_portId == PjShared::c_soundCardConfSlot);
        PJ_MEDIA_RELEASE(pjmedia_conf_destroy(m_pConf));
    }

    void PjConf::Connect(int source, int sink)
    {
        // One direction only: the sink hears the source. The final 0 leaves the level unchanged.
        PJ_MEDIA_CHECK(pjmedia_conf_connect_port(m_pConf, static_cast<unsigned>(source), static_cast<unsigned>(sink), 0));
    }

    int PjConf::AddPort(pjmedia_port& port, PjPortConnectionRule rule)
    {
        // A null adapter means that the port can join as it is. Otherwise the adapter joins in its
        // place, under the name of the caller's port.
        std::shared_ptr<PjBridgePort> adapter = PjBridgePort::For(Format(), port, m_pPool->factory);
        pjmedia_port& joined = adapter ? adapter->Port() : port;
        unsigned s = 0;
        PJ_MEDIA_CHECK(pjmedia_conf_add_port(m_pConf, m_pPool, &joined, &port.info.name, &s));
        const int slot = static_cast<int>(s);
        ESS_ASSERT(!std::any_of(m_slots.begin(), m_slots.end(), [&](const auto& i) { return i.m_portId == slot; }));

        try
        {
            // Matches the new port with each present slot, once per direction. A connection needs
            // both rules to agree: the microphone reaches a new port only if its rule has
            // c_fromSoundCard and the card's rule has c_toPorts. Two ordinary ports are matched by
            // c_toPorts on one side and c_fromPorts on the other.
            for (const Slot& e : m_slots)
            {
                if (e.m_portId == slot) continue;
                const bool eIsCard = e.m_portId == PjShared::c_soundCardConfSlot;
                const bool sIsCard = slot == PjShared::c_soundCardConfSlot;
                const bool eHearsS = e.m_rule.Has(sIsCard ? PjPortConnectionRule::c_fromSoundCard
                                                          : PjPortConnectionRule::c_fromPorts);
                const bool sGoesToE =
                    rule.Has(eIsCard ? PjPortConnectionRule::c_toSoundCard : PjPortConnectionRule::c_toPorts);
                if (eHearsS && sGoesToE) Connect(slot, e.m_portId);

                const bool sHearsE =
                    rule.Has(eIsCard ? PjPortConnectionRule::c_fromSoundCard : PjPortConnectionRule::c_fromPorts);
                const bool eGoesToS = e.m_rule.Has(sIsCard ? PjPortConnectionRule::c_toSoundCard
                                                           : PjPortConnectionRule::c_toPorts);
                if (sHearsE && eGoesToS) Connect(e.m_portId, slot);
            }
        }
        catch (...)
        {
            // The caller's port goes away with the failure: it must not stay in the conference.
            pjmedia_conf_remove_port(m_pConf, s);
            throw;
        }

        // The slot takes over the adapter, which the conference knows only by a raw pointer;
        // without this it would die on return.
        m_slots.push_back({slot, rule, std::move(adapter)});
        return slot;
    }

    BridgeFormat PjConf::Format() const
    {
        const pjmedia_port* master = pjmedia_conf_get_master_port(m_pConf);
        ESS_ASSERT(master);
        const pjmedia_audio_format_detail& a = master->info.fmt.det.aud;
        // PJMEDIA_AFD_SPF derives the samples per frame from rate, frame time and channels: 16000
        // Hz, 10 ms and one channel give 160.
        return BridgeFormat{a.clock_rate, a.channel_count, PJMEDIA_AFD_SPF(&a)};
    }

    void PjConf::RemovePort(int slot)
    {
        auto i = std::find_if(m_slots.begin(), m_slots.end(), [&](const Slot& e) { return e.m_portId == slot; });
        ESS_ASSERT(i != m_slots.end());
        // The port leaves the conference before the entry is erased, because erasing may free the
        // adapter that the conference is still using.
        PJ_MEDIA_RELEASE(pjmedia_conf_remove_port(m_pConf, static_cast<unsigned>(slot)));
        m_slots.erase(i);
    }

    // Maps a gain factor to pjmedia's scale, where -128 is mute and 0 is unchanged: level 0 gives
    // -128, 0.5 gives -64, 1 gives 0 and 2 gives 128. The cast drops fractions towards zero.
    int MicLevelAdjustment(float level)
    {
        return static_cast<int>((level - 1.0f) * 128.0f);
    }

    void PjConf::SetMicLevel(float level)
    {
        // The receive side of the sound-card slot is what the conference gets from the microphone,
        // so playback keeps its level.
        PJ_MEDIA_CHECK(pjmedia_conf_adjust_rx_level(m_pConf, PjShared::c_soundCardConfSlot, MicLevelAdjustment(level)));
    }

    unsigned MicCount()
    {
        unsigned total = 0;
        const unsigned count = pjmedia_aud_dev_count();
        for (unsigned i = 0; i < count; ++i)
        {
            pjmedia_aud_dev_info info;
            const pj_status_t status = pjmedia_aud_dev_get_info(static_cast<pjmedia_aud_dev_index>(i), &info);
            ESS_ASSERT(status == PJ_SUCCESS);
            // input_count is a device's number of input channels, so a stereo microphone adds 2.
            // The bridge below only asks whether the total is above zero.
            total += info.input_count;
        }
        return total;
    }

    namespace
    {
        class AudioBridge : public virtual Utils::SafeRefServer, public IAudioBridge, boost::noncopyable
        {
        public:
            explicit AudioBridge(const AudioBridgeParams& params)
                : m_pool(params.m_endpt, "audioBridgeStream", 4096, 1024),
                  m_micPresent(MicCount() > 0),
                  m_sndPort(std::make_unique<PjSndPort>(m_pool.Get(), m_micPresent, params.m_playbackDevId,
                                                        params.m_captureDevId)),
                  m_conf(std::make_unique<PjConf>(*m_sndPort))
            {
            }

            ~AudioBridge() override
            {
                // The sound port goes first: its audio thread reaches the conference's master
                // port until it is stopped, so the conference must outlive it.
                m_sndPort.reset();
                m_conf.reset();
            }

            void SetMicLevel(float level) override { m_conf->SetMicLevel(level); }
            int AddPort(pjmedia_port& port, PjShared::PjPortConnectionRule rule) override
            {
                return m_conf->AddPort(port, rule);
            }
            void RemovePort(int slot) override { m_conf->RemovePort(slot); }
            Utils::SafeRef<IAudioBridge> GetSafeRef() override
            {
                return Utils::SafeRef<IAudioBridge>(Utils::SafeRef<AudioBridge>(this));
            }

        private:
            PjShared::EndptPool m_pool;
            bool m_micPresent;
            std::unique_ptr<PjSndPort> m_sndPort;
            std::unique_ptr<PjConf> m_conf;
        };
    }

    std::unique_ptr<IAudioBridge> CreateAudioBridge(const AudioBridgeParams& params)
    {
        return std::make_unique<AudioBridge>(params);
    }
}
