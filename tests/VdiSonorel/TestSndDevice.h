#pragma once

// A clocked sound device for tests: a pjmedia audio factory "TestSnd" with one device that
// captures and plays mono 16-bit audio on a pjlib thread of its own, one frame per frame
// time. What it plays is counted; what it captures is a fixed sample value.

#include <atomic>
#include <cstdint>

#include <pjmedia-audiodev/audiodev.h>

namespace VdiSonorelTest
{
    struct TestSndState
    {
        std::atomic<unsigned> clockRate{16000};
        std::atomic<std::int16_t> micSample{0};     // every captured sample
        std::atomic<int> openStreams{0};            // created and not destroyed
        std::atomic<int> streamsCreated{0};
        std::atomic<std::uint64_t> playedFrames{0};
        std::atomic<std::uint64_t> loudPlayedFrames{0};  // frames with a sample beyond +-loudLevel
        std::atomic<int> loudLevel{500};
        std::atomic<int> lastPlayedPeak{0};
        std::atomic<std::uint64_t> capturedFrames{0};
        std::atomic<bool> withCapture{true};        // the device offers an input channel
        std::atomic<bool> refuseOpen{false};        // every stream creation fails (a device that refuses)

        void ResetCounters();
    };

    TestSndState& TestSnd();

    // Registers the factory with pjmedia's audio subsystem (which must be up); call again
    // after every pj_init.
    pj_status_t RegisterTestSnd();
    pj_status_t UnregisterTestSnd();

    // pjmedia's index of the test device, -1 when it is not registered.
    int TestSndIndex();
}
