#pragma once

// The two Linux sound systems behind the engine's system sound factory, seen alike: a device
// list and PCM streams of 16-bit mono frames whose every wait is bounded. PulseAudio (also PipeWire's pulse
// server) where a server is reachable, plain ALSA otherwise.

#include <memory>
#include <string>
#include <vector>

namespace PjsAudioDev
{
    namespace Linux
    {
        struct SoundDevDesc
        {
            std::string m_name;          // shown to users and to pjmedia: the description
            std::string m_id;            // what the sound system opens (sink/source or PCM name)
            unsigned m_inputs = 0;
            unsigned m_outputs = 0;
            unsigned m_defaultRate = 48000;
        };

        enum class ReadResult
        {
            Read,
            TimedOut,   // no whole frame within the wait; what came so far is kept for the next read
            Failed,     // an error the stream cannot recover from
        };

        enum class WriteResult
        {
            Written,
            Dropped,   // the device's buffer had no room within the wait
            Failed,    // an error the stream cannot recover from
        };

        class ISoundPcm
        {
        public:
            virtual ~ISoundPcm() = default;
            // Waits at most waitUs for one frame's worth, so that a stalled sound server cannot
            // hold the stream's thread (and a stop that joins it) for ever.
            virtual ReadResult Read(short* samples, unsigned count, unsigned waitUs) = 0;
            // Waits at most waitUs for room in the device's buffer; a frame that still finds it
            // full is dropped. The stream loop waits: the sink's pace then also paces the
            // capture, but a sink that takes nothing for long (PulseAudio's null sink sleeps up to
            // 2 s once it was idle) must not stop the capture and the calls it clocks.
            virtual WriteResult Write(const short* samples, unsigned count, unsigned waitUs) = 0;
            // Drops what a capture recorded before anyone read it.
            virtual void Flush() = 0;
        };

        class ISoundBackend
        {
        public:
            virtual ~ISoundBackend() = default;
            virtual const char* DriverName() const = 0;
            // The default playback device first among playback devices, likewise for capture.
            virtual std::vector<SoundDevDesc> Devices() = 0;
            // Null with a reason in error.
            virtual std::unique_ptr<ISoundPcm> Open(const SoundDevDesc& dev, bool capture, unsigned rate,
                                                    unsigned samplesPerFrame, std::string& error) = 0;
        };

        // Null when no PulseAudio server answers (PULSE_SERVER or the user's default).
        std::unique_ptr<ISoundBackend> CreatePulseBackend();
        std::unique_ptr<ISoundBackend> CreateAlsaBackend();
    }
}
