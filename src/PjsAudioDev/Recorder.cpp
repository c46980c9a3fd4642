/*
 * Records audio taps to WAV files without making the audio side wait for the disk.
 * RecorderHost::Write copies a frame into a job, and RecorderThread runs the jobs in posting order
 * on one thread, so the files of a part are opened, written and closed there and need no lock of
 * their own. Opening at construction and closing at destruction wait for their job, while Write
 * and NewPart just queue theirs. A full queue costs frames but not an opening or closing.
 */
#include "PjsAudioDev/Recorder.h"

#include <pthread.h>

#include <QDateTime>
#include <QString>

#include <boost/filesystem/operations.hpp>

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "Platform/PrivateFiles.h"
#include "Utils/MsWave.h"

namespace PjsAudioDev
{
    namespace
    {
        // 7 at width 2 gives "07"; a longer number such as 123 is kept whole.
        std::string PadLeft(std::int32_t value, std::size_t width)
        {
            std::string s = std::to_string(value);
            if (s.size() < width) s.insert(0, width - s.size(), '0');
            return s;
        }

        const int c_tapCount = 4;
    }

    std::string RecModeToFilePrefix(int mode)
    {
        switch (mode)
        {
        case rmNoCall: return "px";
        case rmCallNoAec: return "c2";
        case rmCallAec: return "cx";
        default: break;
        }
        ESS_THROW_MSG(ESS::NoReturnException, L"No return!");
    }

    std::string RecOpName(int op)
    {
        switch (op)
        {
        case SpkInp: return "SpkInp";
        case SpkOut: return "SpkOut";
        case MicInp: return "MicInp";
        case MicOut: return "MicOut";
        default: break;
        }
        ESS_THROW_MSG(ESS::NoReturnException, L"No return!");
    }

    // Call 7, MicInp, rmCallAec and part 1 give "i07_MicInp_cx_pt1_" followed by the timestamp and
    // ".wav".
    std::string RecFileName(std::int32_t callNumber, int op, int mode, std::int32_t part, const std::string& timestamp)
    {
        return "i" + PadLeft(callNumber, 2) + "_" + RecOpName(op) + "_" + RecModeToFilePrefix(mode) + "_pt" +
               PadLeft(part, 1) + "_" + timestamp + ".wav";
    }

    // An empty result stands for "no recordings": OpenPart given an empty folder switches the
    // recording off.
    std::wstring GetDebugCallsFolder(const boost::filesystem::path& dataPath)
    {
        if (dataPath.empty()) return std::wstring();
        // Ours alone, or no recordings (never the current folder: recordings are private).
        if (Platform::MakePrivateFolder(dataPath.string(), "DebugCalls") != 0) return std::wstring();
        return (dataPath / "DebugCalls").wstring();
    }

    // ---------------------------------------------------------------------------------------

    RecorderThread::RecorderThread(std::size_t maxQueued) : m_maxQueued(maxQueued)
    {
        m_thread = std::thread([this] { Loop(); });
    }

    // Loop leaves only once its queue is empty, so jobs still waiting are run before the join
    // returns. Hosts call Run in their destructor, so the thread must outlive them.
    RecorderThread::~RecorderThread()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_cond.notify_one();
        m_thread.join();
    }

    // Refuses the job at the limit instead of waiting, so a slow disk can neither stall the poster
    // nor grow the queue through this path.
    bool RecorderThread::TryPost(std::function<void()> job)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_jobs.size() >= m_maxQueued) return false;
            m_jobs.push_back(std::move(job));
        }
        m_cond.notify_one();
        return true;
    }

    // Ignores the limit, for jobs that must not be lost. The queue may then exceed it, and TryPost
    // refuses until it has drained below.
    void RecorderThread::Post(std::function<void()> job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_cond.notify_one();
    }

    void RecorderThread::Run(const std::function<void()>& job)
    {
        // Waiting here on the recorder thread would deadlock, since the posted job could not start
        // before the current one ends.
        if (InThread())
        {
            job();
            return;
        }
        std::mutex doneMutex;
        std::condition_variable doneCond;
        bool done = false;
        Post([&] {
            job();
            // The mutex and condition live on the waiter's stack. Notifying under the lock keeps
            // the waiter from returning and destroying them before the notification is made.
            std::lock_guard lock(doneMutex);
            done = true;
            doneCond.notify_one();
        });
        std::unique_lock lock(doneMutex);
        doneCond.wait(lock, [&] { return done; });
    }

    void RecorderThread::Loop()
    {
        pthread_setname_np(pthread_self(), "ProxyDrvRecThrd");
        for (;;)
        {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_cond.wait(lock, [this] { return m_quit || !m_jobs.empty(); });
                if (m_jobs.empty()) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            // Run without the lock, so posters do not wait while a job writes to disk.
            job();
        }
    }

    // ---------------------------------------------------------------------------------------

    // The files of one part; recorder thread only.
    class RecorderHost::Part
    {
    public:
        Part(const std::wstring& folder, int mode, std::int32_t callNumber, std::int32_t part,
             const std::string& timestamp, unsigned sampleRate)
        {
            const boost::filesystem::path dir(folder);
            for (int op = 0; op < c_tapCount; ++op)
            {
                // Without a call just the SpkInp file is made; the other slots stay null and Add
                // ignores them.
                if (mode == rmNoCall && op != SpkInp) continue;
                const boost::filesystem::path file = dir / RecFileName(callNumber, op, mode, part, timestamp);
                m_files[op] = std::make_unique<Utils::MsWaveWriter>(QString::fromStdWString(file.wstring()),
                                                                    Utils::MsWaveBase::CfPcm, 1,
                                                                    static_cast<int>(sampleRate));
            }
        }

        void Add(int op, const std::vector<std::int16_t>& samples)
        {
            if (m_files[op]) m_files[op]->Add(samples);
        }

    private:
        std::unique_ptr<Utils::MsWaveWriter> m_files[c_tapCount];
    };

    RecorderHost::RecorderHost(RecorderThread& thread, CvLogV2::Log& log, const std::wstring& folder, int mode,
                               std::int32_t callNumber, unsigned sampleRate)
        : m_thread(thread), m_log(log), m_folder(folder), m_mode(mode), m_callNumber(callNumber),
          m_timestamp(QDateTime::currentDateTime().toString("yy-MM-dd_hh-mm-ss-zzz").toStdString()),
          m_sampleRate(sampleRate)
    {
        RecModeToFilePrefix(mode);   // an unknown mode is a caller fault
        // Waits for the files, so Disabled already gives the right answer when the constructor
        // returns.
        m_thread.Run([this] { OpenPart(); });
    }

    // Queued writes hold this object's pointer. The closing job runs behind them and is waited
    // for, so none is left when the members go, provided nobody calls Write or NewPart any more.
    RecorderHost::~RecorderHost()
    {
        m_thread.Run([this] { ClosePart(); });
        if (m_dropped.load() > 0)
            m_log.Add(CvLogV2::LegacyTags::Instance().Warning, "Recorder dropped {} frames (disk too slow)",
                      m_dropped.load());
    }

    void RecorderHost::OpenPart()
    {
        if (Disabled()) return;
        // Made again if it went away since; only a private folder takes recordings.
        if (!m_folder.empty() && Platform::MakePrivateFolder(boost::filesystem::path(m_folder).string(), "") == 0)
        {
            try
            {
                m_part = std::make_unique<Part>(m_folder, m_mode, m_callNumber, m_partNumber, m_timestamp,
                                                m_sampleRate);
                ++m_partNumber;
                return;
            }
            catch (const std::exception&)
            {
                m_part.reset();
            }
        }
        // After one failure Write, NewPart and OpenPart itself return early, so the error is not
        // logged again for each part.
        m_disabled.store(true, std::memory_order_release);
        m_log.Add(CvLogV2::LegacyTags::Instance().Error, L"Recording is off: can't open WAV files in '{}'", m_folder);
    }

    void RecorderHost::ClosePart() { m_part.reset(); }

    void RecorderHost::Write(int op, const SampleFrame& frame)
    {
        if (Disabled()) return;
        if (m_mode == rmNoCall && op != SpkInp) return;
        // The caller may reuse its buffer before the job runs, hence the copy. The shared pointer
        // lets the job be copied without duplicating the samples.
        auto copy = std::make_shared<std::vector<std::int16_t>>(frame.m_pFrame, frame.m_pFrame + frame.m_count);
        const bool queued = m_thread.TryPost([this, op, copy] {
            if (m_part) m_part->Add(op, *copy);
        });
        if (!queued) m_dropped.fetch_add(1, std::memory_order_acq_rel);
    }

    // Goes through the same queue as the frames, so those written earlier land in the old part and
    // later ones in the new.
    void RecorderHost::NewPart()
    {
        if (Disabled()) return;
        m_thread.Post([this] {
            ClosePart();
            OpenPart();
        });
    }
}
