/*
 * Ducks other programs' sound for the life of one object, which holds a ducking opt-out and a
 * silent stream together. The constructor takes the opt-out and then starts the stream; the
 * destructor undoes both in reverse. Opt-outs are counted per device id across the whole process,
 * so several objects may share a device, and an ESS::Exception on giving one back is logged and
 * goes no further.
 */
#include "PlatformMedia/MuteOtherSounds.h"

#include <map>
#include <mutex>

#include "CvLogV2/CvLogTagV2.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "Platform/Thread.h"

namespace PlatformMediaImpl
{
    namespace
    {
        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        // The opt-out of a device is one setting on the server: it is taken by the first
        // holder and given back by the last, so two holders do not undo each other.
        class OptOutCount
        {
        public:
            void Acquire(IAudioSystemBackend& backend, const std::wstring& id)
            {
                std::lock_guard lock(m_mutex);
                // A missing entry starts at 0. The count rises only after the backend call
                // succeeds, so a throw leaves it at 0 and the next Acquire tries again. The mutex
                // is held across the call to keep the server's setting in step with the count.
                if (m_count[id] == 0) backend.SetDuckingOptOut(id, true);
                ++m_count[id];
            }

            // Throws what the backend throws; the count is down anyway.
            void Release(IAudioSystemBackend& backend, const std::wstring& id)
            {
                std::lock_guard lock(m_mutex);
                auto i = m_count.find(id);
                ESS_ASSERT(i != m_count.end());
                // With two holders the first release takes the count from 2 to 1 and returns here;
                // the last takes it to 0, erases the entry and clears the setting.
                if (--i->second > 0) return;
                m_count.erase(i);
                backend.SetDuckingOptOut(id, false);
            }

        private:
            std::mutex m_mutex;
            std::map<std::wstring, int> m_count;
        };

        OptOutCount& OptOuts()
        {
            static OptOutCount* p = new OptOutCount;   // process-wide, never destroyed
            return *p;
        }

        class MuteOtherSounds : public Utils::IVirtualDestroy
        {
        public:
            MuteOtherSounds(CvLogV2::Log& log, const std::shared_ptr<IAudioSystemBackend>& backend,
                            const std::wstring& id)
                : m_backend(backend), m_id(id), m_log(log, "MuteOther")
            {
                m_log.Add(Tags().Info, "MuteOtherSoundsWin started");
                OptOuts().Acquire(*m_backend, m_id);
                try
                {
                    m_stream = m_backend->StartSilentStream(m_id);
                }
                catch (...)
                {
                    // The destructor does not run for an object whose constructor throws, so the
                    // opt-out has to be given back here.
                    ReleaseOptOut();
                    throw;
                }
            }

            ~MuteOtherSounds() override
            {
                ESS_ASSERT(( m_initThreadId == Platform::Thread::GetCurrentThreadID() ) && "Invalid thread context");
                // The stream ends first, so the engine's own sound stays exempt for as long as the
                // stream ducks others.
                m_stream.reset();
                ReleaseOptOut();
                m_log.Add(Tags().Info, "MuteOtherSoundsWin finished");
            }

        private:
            void ReleaseOptOut()
            {
                try
                {
                    OptOuts().Release(*m_backend, m_id);
                }
                catch (const ESS::Exception& e)
                {
                    m_log.Add(Tags().Error, L"Restore client normal category failed, error: {}", e.Message());
                }
            }

            // Set while the object is constructed, so it names the constructing thread, which the
            // destructor checks against.
            const Platform::ThreadId m_initThreadId = Platform::Thread::GetCurrentThreadID();
            std::shared_ptr<IAudioSystemBackend> m_backend;
            std::wstring m_id;
            CvLogV2::Log m_log;
            std::shared_ptr<Utils::IBasicInterface> m_stream;
        };
    }

    boost::shared_ptr<Utils::IVirtualDestroy> CreateMuteOtherSoundsObject(
        CvLogV2::Log& log, const std::shared_ptr<IAudioSystemBackend>& backend, const std::wstring& id)
    {
        return boost::shared_ptr<Utils::IVirtualDestroy>(new MuteOtherSounds(log, backend, id));
    }
}
