/*
 * Plugs a FactoryDriver into pjmedia as an audio device factory and owns the streams opened on it.
 * pjmedia calls the C functions of the operation table, and these cast the factory pointer back to
 * the driver. The creation function gets no context argument, so it finds the driver through
 * g_pDriver, which limits the process to one driver at a time. The constructor builds the devices,
 * registers the factory and then looks up the global ids; the destructor detaches the level
 * control before it unregisters. The life-cycle stage moves one step at a time through creation,
 * initialisation and destruction, and assertions catch a call out of order.
 */
#include "PjsAudioDev/PjAudioDriver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>

#include <pjmedia-audiodev/audiodev.h>
#include <pjmedia/errno.h>

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "PjShared/PjsExecApi.h"
#include "PjsAudioDev/AudioParamText.h"
#include "PjsAudioDev/AudioStream.h"
#include "PjsAudioDev/FactoryDriver.h"
#include "Utils/StringUtils.h"

namespace PjsAudioDev
{
    namespace
    {
        std::atomic<FactoryDriver*> g_pDriver{nullptr};
        // Guards the stream list: callbacks of every stream look themselves up in it.
        std::mutex g_streamsMutex;

        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        // Turns a standard exception into a status code, because pjmedia's C code above the
        // callback cannot handle a C++ exception.
        template <class F>
        auto NoThrow(pj_status_t onError, F&& f) -> pj_status_t
        {
            try
            {
                return f();
            }
            catch (const std::exception&)
            {
                return onError;
            }
        }

        pj_status_t tarsel_factory_init(pjmedia_aud_dev_factory* f)
        {
            FactoryDriver& d = FactoryDriver::Cast(f);
            d.Log().Add(Tags().Info, "FactoryInit");
            d.NextLiveCicleStage(FactoryDriver::lcInitialized);
            return PJ_SUCCESS;
        }

        // pjmedia calls this while it unregisters the factory. The streams go first: StreamExist
        // asserts that the stage is not yet lcDestroyed, and stream callbacks may still ask it
        // during their shutdown.
        pj_status_t tarsel_factory_destroy(pjmedia_aud_dev_factory* f)
        {
            FactoryDriver& d = FactoryDriver::Cast(f);
            d.Log().Add(Tags().Info, "FactoryDestroy");
            d.DeleteAllStreams();
            d.NextLiveCicleStage(FactoryDriver::lcDestroyed);
            return PJ_SUCCESS;
        }

        unsigned tarsel_factory_get_dev_count(pjmedia_aud_dev_factory* f)
        {
            return FactoryDriver::Cast(f).GetDevCount();
        }

        pj_status_t tarsel_factory_get_dev_info(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info)
        {
            *info = FactoryDriver::Cast(f).GetDevInfo(index);
            return PJ_SUCCESS;
        }

        pj_status_t tarsel_factory_default_param(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param)
        {
            return FactoryDriver::Cast(f).FillDefaultParam(*param, index);
        }

        // A refused stream reports the code its exception carries, such as PJMEDIA_EAUD_BADFORMAT;
        // other standard exceptions become derrUnknown. The output pointer is written on success
        // alone, so the caller must check the status before using it.
        pj_status_t tarsel_factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param,
                                                 pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb,
                                                 void* user_data, pjmedia_aud_stream** p_aud_strm)
        {
            ESS_ASSERT(param != 0);
            try
            {
                pjmedia_aud_stream* s = FactoryDriver::Cast(f).InitStream(*param, rec_cb, play_cb, user_data);
                // pjmedia reaches the stream through this table, so it has to be set before the
                // pointer is handed out. The cast is needed because the field is a pointer to
                // non-const.
                s->op = const_cast<pjmedia_aud_stream_op*>(&AudioStream::StreamOp());
                *p_aud_strm = s;
                return PJ_SUCCESS;
            }
            catch (const AudioStream::Err& e)
            {
                return e.Value().m_code;
            }
            catch (const std::exception&)
            {
                return PjShared::derrUnknown;
            }
        }

        pj_status_t tarsel_factory_refresh(pjmedia_aud_dev_factory* f)
        {
            return NoThrow(PjShared::derrUnknown, [&] {
                FactoryDriver::Cast(f).RefreshDriverInformation();
                return PJ_SUCCESS;
            });
        }

        // The entries are positional and must keep the field order of pjmedia_aud_dev_factory_op.
        // The table has static storage because the factory keeps a pointer to it.
        pjmedia_aud_dev_factory_op c_factoryOp = {
            &tarsel_factory_init,        &tarsel_factory_destroy,       &tarsel_factory_get_dev_count,
            &tarsel_factory_get_dev_info, &tarsel_factory_default_param, &tarsel_factory_create_stream,
            &tarsel_factory_refresh,
        };

        // Runs inside pjmedia_aud_register_factory, so g_pDriver must be set before that call. The
        // pool factory is ignored: the object already exists and belongs to whoever holds the
        // IDriver.
        extern "C" pjmedia_aud_dev_factory* pjmedia_tarsel_audio_factory(pj_pool_factory*)
        {
            FactoryDriver* d = g_pDriver.load();
            ESS_ASSERT(d != 0);
            d->Log().Add(Tags().Info, "FactoryCreate");
            d->NextLiveCicleStage(FactoryDriver::lcCreated);
            d->op = &c_factoryOp;
            return d;
        }
    }

    FactoryDriver::FactoryDriver(const DriverInit& init)
        : m_recThread(std::make_unique<RecorderThread>()), m_log(init.m_log, "ProxyDrv", CvLogV2::CtorMode::Unique),
          m_audioLevelCtrl(init.m_audioLevelCtrl),
          m_levelCtrl(std::make_shared<LevelCtrlLink>(m_audioLevelCtrl.Get() != nullptr ? *m_audioLevelCtrl.Get() : nullptr)),
          m_profile(init.m_profile), m_dataPath(init.m_dataPath),
          m_unregisterFactory(init.m_unregisterFactory),
          m_voiceChain(init.m_voiceChain != nullptr ? init.m_voiceChain : &DefaultVoiceChain()),
          m_flowLogPeriodMs(init.m_flowLogPeriodMs)
    {
        pjmedia_aud_dev_factory* base = this;
        // Clears just the pjmedia base part, not the C++ members already initialised above; the
        // operation pointer stays null until pjmedia_tarsel_audio_factory sets it.
        std::memset(base, 0, sizeof(pjmedia_aud_dev_factory));
        ESS_ASSERT(m_profile);

        ESS_ASSERT(g_pDriver == 0);
        g_pDriver = this;

        bool registered = false;
        try
        {
            LogDefaultDevicesInfo(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV);
            LogDefaultDevicesInfo(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);
            // Must come before registration, since pjmedia asks for the device count and device
            // descriptions while it registers the factory.
            BuildDevices(init);
            if (pjmedia_aud_register_factory(&pjmedia_tarsel_audio_factory) != PJ_SUCCESS)
                ESS_THROW_MSG(DrvErr, L"Can`t register factory.");
            registered = true;
            // Possible only now: the own devices have no global index until pjmedia has registered
            // the factory. If this throws, the handler below has a registration to undo.
            RefreshDriverInformation();
        }
        catch (...)
        {
            // pjmedia must not keep a factory whose object is about to go, nor the next
            // driver find this one's pointer.
            if (registered && m_lcStage == lcInitialized) pjmedia_aud_unregister_factory(&pjmedia_tarsel_audio_factory);
            g_pDriver = nullptr;
            throw;
        }

        std::ostringstream list;
        list << "DeviceList:\n";
        for (unsigned i = 0; i < m_devices.size(); ++i)
        {
            pjmedia_aud_param param;
            // A device may refuse to give defaults and leave the record unfilled; zeroing it first
            // means the text below is still made from defined values.
            std::memset(&param, 0, sizeof(param));
            m_devices[i]->GetDefaultParam(param, i);
            list << "\tDev[" << i << "] " << AudioParamToString(param) << "\n";
        }
        m_log.PutText(Tags().Info, Utils::LocaleStringToUnicode(list.str()), true);
    }

    // Equal ids make one device for both directions. Otherwise playback comes first and capture
    // second: input 4 with output 7 gives index 0 for playback on 7 and index 1 for capture on 4.
    // The defaults -1 and -2 differ, so they give two entries. Each branch adds a capture device,
    // a dummy one for input -3. The order matters to InitStream, which takes the wrapped factory
    // from the first entry.
    void FactoryDriver::BuildDevices(const DriverInit& init)
    {
        auto profile = m_profile->Lock();
        const unsigned rate = profile->m_preferredSampleRate;
        if (init.m_devInputId == init.m_devOutputId)
        {
            // Both ids at "none" would leave no wrapped device at all.
            ESS_ASSERT(init.m_devInputId != PJMEDIA_AUD_INVALID_DEV);
            m_devices.push_back(std::make_unique<Device>(m_log, init.m_devInputId, true, true, rate));
            return;
        }
        if (init.m_devOutputId != PJMEDIA_AUD_INVALID_DEV)
            m_devices.push_back(std::make_unique<Device>(m_log, init.m_devOutputId, false, true, rate));
        if (init.m_devInputId == PJMEDIA_AUD_INVALID_DEV)
            m_devices.push_back(std::make_unique<Device>(m_log, rate));
        else
            m_devices.push_back(std::make_unique<Device>(m_log, init.m_devInputId, true, false, rate));
    }

    FactoryDriver::~FactoryDriver()
    {
        // Streams still running stop below; none of their frames may reach the control meanwhile.
        m_levelCtrl->Detach();
        // Unregistering makes pjmedia call tarsel_factory_destroy, which deletes the streams and
        // moves the stage to lcDestroyed. With m_unregisterFactory false, pjmedia must have
        // destroyed the factory before this destructor runs, or the assertion on the stage below
        // fires.
        if (m_unregisterFactory && g_pDriver == this && m_lcStage != lcDestroyed)
        {
            const pj_status_t status = pjmedia_aud_unregister_factory(&pjmedia_tarsel_audio_factory);
            ESS_ASSERT(status == PJ_SUCCESS);
        }
        ESS_ASSERT(m_lcStage == lcDestroyed);
        ESS_ASSERT(g_pDriver != 0);
        DeleteAllStreams();
        g_pDriver = nullptr;
        m_devices.clear();
    }

    // The static_cast moves from the pjmedia base to the whole object, which may start at another
    // address. The assertion then compares the result with the one registered driver.
    FactoryDriver& FactoryDriver::Cast(pjmedia_aud_dev_factory* f)
    {
        ESS_ASSERT(f != 0);
        FactoryDriver* p = static_cast<FactoryDriver*>(f);
        ESS_ASSERT(p == g_pDriver);
        return *p;
    }

    FactoryDriver* FactoryDriver::Instance() { return g_pDriver; }

    void FactoryDriver::DetachLevelCtrl()
    {
        m_log.Add(Tags().Info, "DetachLevelCtrl");
        m_levelCtrl->Detach();
    }

    // The caller names the stage it expects to reach, and the counter goes up by exactly one.
    // Asking for lcDestroyed straight after lcCreated fails, because the counter has then reached
    // lcInitialized.
    void FactoryDriver::NextLiveCicleStage(LiveCycle nextStage)
    {
        m_lcStage = static_cast<LiveCycle>(m_lcStage + 1);
        ESS_ASSERT(m_lcStage == nextStage);
    }

    // Gives a copy, so ids taken earlier do not follow a later RefreshDriverInformation. The
    // constructor has filled m_info by the time a caller holds the driver.
    DriverInformation FactoryDriver::Info() const
    {
        ESS_ASSERT(m_info);
        ESS_ASSERT(m_lcStage != lcDestroyed);
        return *m_info;
    }

    // The index is a position in m_devices, not pjmedia's global index; FindOwnGlobalIndex maps to
    // the latter.
    const Device& FactoryDriver::GetDev(unsigned localIdx) const
    {
        ESS_ASSERT(localIdx < GetDevCount() && "WrongDevIndex");
        return *m_devices[localIdx];
    }

    // The reference points into the device and holds until the destructor clears m_devices. The
    // const_cast is there because adding a log line is not a const operation.
    const pjmedia_aud_dev_info& FactoryDriver::GetDevInfo(unsigned localIdx) const
    {
        ESS_ASSERT(m_lcStage != lcDestroyed);
        const_cast<CvLogV2::Log&>(m_log).Add(Tags().Info, "GetDevInfo");
        return GetDev(localIdx).Info();
    }

    // With one device for both directions the answer is 0 either way; with two, playback is 0 and
    // capture is 1. Throws when the direction is missing, which can happen for playback, so check
    // HasDevice(false) first.
    unsigned FactoryDriver::GetDeviceLocalIdx(bool capture) const
    {
        for (unsigned i = 0; i < m_devices.size(); ++i)
            if (capture ? m_devices[i]->IsCapture() : m_devices[i]->IsPlayback()) return i;
        ESS_THROW_MSG(ESS::NoReturnException, L"No return!");
    }

    bool FactoryDriver::HasDevice(bool capture) const
    {
        return std::any_of(m_devices.begin(), m_devices.end(),
                           [capture](const auto& d) { return capture ? d->IsCapture() : d->IsPlayback(); });
    }

    // Walks pjmedia's list across all factories and returns the first entry with the own device's
    // name and the wanted direction. The driver name is not compared, so the own device's name has
    // to differ from those of the other factories' devices.
    unsigned FactoryDriver::FindOwnGlobalIndex(bool capture) const
    {
        const pjmedia_aud_dev_info& own = GetDevInfo(GetDeviceLocalIdx(capture));
        const unsigned count = pjmedia_aud_dev_count();
        for (unsigned i = 0; i < count; ++i)
        {
            pjmedia_aud_dev_info info;
            // An entry that pjmedia cannot describe is passed over rather than ending the search.
            if (pjmedia_aud_dev_get_info(static_cast<pjmedia_aud_dev_index>(i), &info) != PJ_SUCCESS) continue;
            if (std::strncmp(info.name, own.name, sizeof(info.name)) != 0) continue;
            if (capture ? info.input_count != 0 : info.output_count != 0) return i;
        }
        ESS_THROW_MSG(DrvErr, L"Can`t find own device global index. ");
    }

    // Runs at construction and again on pjmedia's refresh request. Both lookups finish before
    // m_info is assigned, so a failed one throws and leaves the previous pair in place.
    void FactoryDriver::RefreshDriverInformation()
    {
        ESS_ASSERT(m_lcStage != lcDestroyed);
        m_log.Add(Tags().Info, "Refresh");
        // A driver without a speaker has no playback index to give.
        m_info = DriverInformation{FindOwnGlobalIndex(true),
                                   HasDevice(false) ? FindOwnGlobalIndex(false)
                                               : static_cast<std::uint32_t>(PJMEDIA_AUD_INVALID_DEV)};
    }

    pj_status_t FactoryDriver::FillDefaultParam(pjmedia_aud_param& param, unsigned localIdx)
    {
        ESS_ASSERT(m_lcStage != lcDestroyed);
        const pj_status_t status = GetDev(localIdx).GetDefaultParam(param, localIdx);
        // A refused request leaves the record unfilled: nothing in it to show.
        if (status == PJ_SUCCESS)
            m_log.Add(Tags().Info, "FillDefaultParam({}). {}", localIdx, AudioParamToString(param));
        else
            m_log.Add(Tags().Info, "FillDefaultParam({}). status {}", localIdx, status);
        return status;
    }

    // For the log alone: a default that does not resolve gives a warning and construction goes on.
    void FactoryDriver::LogDefaultDevicesInfo(std::int32_t id)
    {
        pjmedia_aud_dev_factory* p_f = nullptr;
        unsigned local_index = 0;
        if (ResolveGlobalDevId(id, &p_f, &local_index) != PJ_SUCCESS)
        {
            m_log.Add(Tags().Warning, "Can`t found device with idx={}", id);
            return;
        }
        ESS_ASSERT(p_f != 0);
        pjmedia_aud_dev_info info;
        ESS_ASSERT(p_f->op->get_dev_info(p_f, local_index, &info) == PJ_SUCCESS);
        m_log.Add(Tags().Info, "{} {}@{}", id, info.driver, info.name);
    }

    // Checks the request, builds the stream and stores it in m_streams, which owns it. pjmedia
    // gets a borrowed pointer that stays good until Delete or DeleteAllStreams removes the stream.
    pjmedia_aud_stream* FactoryDriver::InitStream(const pjmedia_aud_param& param, pjmedia_aud_rec_cb recCb,
                                                  pjmedia_aud_play_cb playCb, void* userData)
    {
        ESS_ASSERT(m_lcStage != lcDestroyed);
        // A control whose host went without a detach is not called again.
        if (!m_audioLevelCtrl.IsAlive()) m_levelCtrl->Detach();
        try
        {
            // The voice chain (gain control, cancellers, noise suppression) works on 10 ms frames
            // only and asserts on anything else: such a request is refused here instead. A rate
            // the stream cannot take is refused by the stream, with its own code.
            if (IsValidClockRate(param.clock_rate) && param.samples_per_frame != param.clock_rate / 100)
            {
                // The frame must hold 160 samples at 16000 Hz and 480 at 48000 Hz; a request for
                // 320 at 16000 Hz is 20 ms and ends here.
                ESS::RaiseException<AudioStream::Err>(
                    ESS_HERE, L"Err", nullptr,
                    AudioStream::ErrData{PJMEDIA_EAUD_BADFORMAT,
                                         "Frame of " + std::to_string(param.samples_per_frame) + " samples at " +
                                             std::to_string(param.clock_rate) + " Hz is not 10 ms."});
            }
            auto stream = std::make_unique<AudioStream>(*this, m_log, m_devices.front()->OrigFactory(), param, recCb,
                                                        playCb, userData);
            // The raw pointer is taken before the move empties the unique_ptr. The stream is built
            // without the lock, which then covers just the insertion, and StreamExist finds it
            // from that point on.
            AudioStream* p = stream.get();
            std::lock_guard lock(g_streamsMutex);
            m_streams.push_back(std::move(stream));
            return p;
        }
        catch (const AudioStream::Err& e)
        {
            m_log.Add(Tags().Error, "Can`t create stream. Reason: {} errCode: {}", e.Value().m_text, e.Value().m_code);
            throw;
        }
    }

    // Compares addresses without dereferencing p, so p may belong to a stream already deleted, as
    // long as another stream is left in the list. The answer can be outdated once the lock is
    // released.
    bool FactoryDriver::StreamExist(const AudioStream* p) const
    {
        ESS_ASSERT(m_lcStage != lcDestroyed);
        std::lock_guard lock(g_streamsMutex);
        ESS_ASSERT(!m_streams.empty());
        return std::any_of(m_streams.begin(), m_streams.end(), [p](const auto& s) { return s.get() == p; });
    }

    // The stream leaves the list before it is destroyed, so StreamExist no longer finds it while
    // its destructor runs. A pointer that is not in the list is a caller fault and asserts.
    void FactoryDriver::Delete(AudioStream* p)
    {
        std::unique_ptr<AudioStream> victim;
        {
            std::lock_guard lock(g_streamsMutex);
            auto it = std::find_if(m_streams.begin(), m_streams.end(), [p](const auto& s) { return s.get() == p; });
            const bool idx = it != m_streams.end();
            ESS_ASSERT(idx && "idx >= 0");
            victim = std::move(*it);
            m_streams.erase(it);
        }
        m_log.Add(Tags().Info, "Delete(AudioStream*)");
        // Destroyed outside the lock: the stream may wait for its audio thread.
        victim.reset();
    }

    // Takes the last stream in each round and reads the list afresh, because the lock is dropped
    // in between. Holding it through Shutdown would block the callbacks that take the same mutex
    // in StreamExist, and Delete locks it again itself.
    void FactoryDriver::DeleteAllStreams()
    {
        for (;;)
        {
            AudioStream* p = nullptr;
            {
                std::lock_guard lock(g_streamsMutex);
                if (m_streams.empty()) return;
                p = m_streams.back().get();
            }
            // Its callbacks still look it up while its wrapped stream goes down.
            p->Shutdown();
            Delete(p);
        }
    }

    std::unique_ptr<IDriver> CreateDriver(const DriverInit& init) { return std::make_unique<FactoryDriver>(init); }
}
