#pragma once

// An mp3 file as a source: decoded by libmpg123 on the audio thread, frame by frame, into
// the frame's own buffer as 16-bit mono at the file's rate (stereo is mixed down; the
// conference bridge resamples).

#include <cstdint>
#include <string>

#include "ESS/Exceptions.h"
#include "VdiSonorel/PjMediaSource.h"

struct mpg123_handle_struct;

namespace Pjsua
{
    class MpgMediaSource : public PjShared::PjMediaSourceBase
    {
    public:
        class Mpg123MediaStreamException : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        static constexpr const wchar_t* c_playbackError = L"Internal playback error. Cannot play file.";

        // Raises Mpg123MediaStreamException when the file cannot be opened or decoded.
        explicit MpgMediaSource(const std::wstring& path);
        ~MpgMediaSource() override;

        NextFrameResult NextFrame(const CvDsp::RawFrame<short>& f) override;
        std::int64_t Seek(std::int64_t ms) override;
        std::int64_t Duration() const override { return m_durationMs; }
        PjShared::PjAudioParams AudioParams() const override { return m_audio; }

        [[noreturn]] static void ThrowLibError(int code, const std::string& call);

    private:
        [[noreturn]] void ThrowHandleError();
        void ReportError(int code);

        mpg123_handle_struct* m_handle = nullptr;
        bool m_done = false;
        std::int64_t m_durationMs = 0;
        PjShared::PjAudioParams m_audio{0, 0, 16, 0};
    };
}
