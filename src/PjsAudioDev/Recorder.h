#pragma once

// Debug recording of a stream's voice chain into mono WAV files: the audio threads only copy
// frames and hand them to the driver's low-priority recorder thread, which owns the files.
// The hand-over never waits: a full queue drops the frame and counts it. A file that cannot
// be opened ends the recording of that stream with one log line.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "PjsAudioDev/VoiceChain.h"

namespace PjsAudioDev
{
    enum RecMode : int
    {
        rmNoCall = 0,      // "px": played frames only
        rmCallNoAec = 1,   // "c2"
        rmCallAec = 2,     // "cx"
    };
    std::string RecModeToFilePrefix(int mode);

    enum RecOp : int
    {
        SpkInp = 0,   // played frame as pjmedia produced it
        SpkOut = 1,   // played frame after the canceller's far end
        MicInp = 2,   // captured frame as the device delivered it
        MicOut = 3,   // captured frame as it leaves the chain
    };
    std::string RecOpName(int op);

    // "i<call>_<tap>_<prefix>_pt<part>_<timestamp>.wav"; the call number padded to two places.
    std::string RecFileName(std::int32_t callNumber, int op, int mode, std::int32_t part, const std::string& timestamp);

    // The data folder joined with "DebugCalls", made private when missing (see
    // Platform::MakePrivateFolder); empty without a data folder or when that folder cannot be
    // made or is not this user's alone: no recordings then.
    std::wstring GetDebugCallsFolder(const boost::filesystem::path& dataPath);

    // The driver's recorder thread: runs posted jobs in order.
    class RecorderThread
    {
    public:
        explicit RecorderThread(std::size_t maxQueued = 4096);
        // Runs what is still queued, then ends the thread.
        ~RecorderThread();
        RecorderThread(const RecorderThread&) = delete;
        RecorderThread& operator=(const RecorderThread&) = delete;

        // False, without waiting, when the queue is full.
        bool TryPost(std::function<void()> job);
        // Queued whatever the bound (rare control jobs).
        void Post(std::function<void()> job);
        // Runs the job on the thread and waits for it.
        void Run(const std::function<void()>& job);
        bool InThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    private:
        void Loop();

        const std::size_t m_maxQueued;
        std::mutex m_mutex;
        std::condition_variable m_cond;
        std::deque<std::function<void()>> m_jobs;
        bool m_quit = false;
        std::thread m_thread;
    };

    class RecorderHost
    {
    public:
        // Opens part 0 on the recorder thread and waits for it.
        RecorderHost(RecorderThread& thread, CvLogV2::Log& log, const std::wstring& folder, int mode,
                     std::int32_t callNumber, unsigned sampleRate);
        // Writes what is queued and closes the files (waits for the recorder thread).
        ~RecorderHost();
        RecorderHost(const RecorderHost&) = delete;
        RecorderHost& operator=(const RecorderHost&) = delete;

        int Mode() const { return m_mode; }
        // Audio threads; never wait.
        void Write(int op, const SampleFrame& frame);
        void NewPart();

        bool Disabled() const { return m_disabled.load(std::memory_order_acquire); }
        std::int32_t Dropped() const { return m_dropped.load(std::memory_order_acquire); }
        const std::string& Timestamp() const { return m_timestamp; }

    private:
        class Part;

        void OpenPart();    // recorder thread
        void ClosePart();   // recorder thread

        RecorderThread& m_thread;
        CvLogV2::Log& m_log;
        const std::wstring m_folder;
        const int m_mode;
        const std::int32_t m_callNumber;
        const std::string m_timestamp;
        const unsigned m_sampleRate;
        std::int32_t m_partNumber = 0;           // recorder thread
        std::unique_ptr<Part> m_part;            // recorder thread
        std::atomic<bool> m_disabled{false};
        std::atomic<std::int32_t> m_dropped{0};
    };
}
