#pragma once

// A scripted stand-in for the system sound factory: the devices it lists, failures per call,
// and a frame clock that the test drives (or a free-running one). Like the real factory,
// each stream has one worker thread (optionally two: one per direction) that ends when a
// callback returns an error status.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pjmedia-audiodev/audiodev_imp.h>

namespace FakeSnd
{
    struct DevSpec
    {
        std::string name;
        unsigned inputs = 0;
        unsigned outputs = 0;
        unsigned rate = 44100;
        std::string driver = "Fake";
    };

    struct Script
    {
        std::vector<DevSpec> devices;
        // Status of create_stream for a request; 0 opens it.
        std::function<pj_status_t(const pjmedia_aud_param&)> onCreate;
        bool createGivesNoStream = false;
        pj_status_t defaultParamStatus = PJ_SUCCESS;
        unsigned defaultSamplesPerFrame = 320;
        pj_status_t getCapStatus = PJMEDIA_EAUD_INVCAP;
        pj_status_t setCapStatus = PJMEDIA_EAUD_INVCAP;
        // 0: the test ticks; else the worker runs a cycle every periodUs by itself.
        unsigned periodUs = 0;
        // Capture and playback on two threads of their own (free-running only).
        bool twoThreads = false;
        // Sample value of captured frames.
        short captureValue = 1000;
    };

    enum Dirs : unsigned
    {
        dCapture = 1,
        dPlayback = 2,
        dBoth = 3,
    };

    // What the factory saw of one stream.
    struct StreamRecord
    {
        pjmedia_aud_param param{};
        std::atomic<int> starts{0};
        std::atomic<int> stops{0};
        std::atomic<int> destroys{0};
        std::atomic<int> captureFrames{0};
        std::atomic<int> playbackFrames{0};
        std::atomic<std::uint32_t> workerTid{0};
        std::atomic<bool> workerEnded{false};
        std::atomic<int> lastPlayedSample{0};
        // The callbacks the stream was created with, for calls outside the worker.
        pjmedia_aud_rec_cb recCb = nullptr;
        pjmedia_aud_play_cb playCb = nullptr;
        void* user = nullptr;
    };

    class Fake
    {
    public:
        static Fake& Instance();

        // Replaces pjmedia's own factories with this one.
        void Install(const Script& script);
        void Uninstall();
        const Script& GetScript() const { return m_script; }

        std::vector<std::shared_ptr<StreamRecord>> Records();
        std::shared_ptr<StreamRecord> LastRecord();
        std::vector<pj_status_t> CreateRequests();   // statuses handed out, in order

        // Lets the running stream's worker run `cycles` cycles of the given directions; returns
        // when they ran or the worker ended (false), bounded by 5 s.
        bool Tick(unsigned cycles, unsigned dirs = dBoth);

        unsigned GlobalIndex(unsigned localIdx) const;

        // Internal: the stream object.
        struct Stream;
        void Notify();
        std::mutex m_mutex;
        std::condition_variable m_cond;
        unsigned m_pending = 0;
        unsigned m_pendingDirs = dBoth;
        std::vector<std::shared_ptr<StreamRecord>> m_records;
        std::vector<pj_status_t> m_createStatuses;

    private:
        Script m_script;
        bool m_installed = false;
    };
}
