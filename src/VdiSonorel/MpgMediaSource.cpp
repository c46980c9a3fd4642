/*
 * Turns an mp3 file into 16-bit mono samples through one mpg123 handle. The constructor does the
 * work that can raise: it sets up the library, opens the file, fixes the output format and scans
 * for the length, so a source that exists has its duration and audio parameters ready. NextFrame
 * and Seek then use the same handle and tell the subscribers of m_errors about a failure instead
 * of raising. Nothing here locks the handle, so calls on one source must not overlap.
 */
#include "VdiSonorel/MpgMediaSource.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <mpg123.h>

#include "ESS/Assert.h"
#include "Utils/StringUtils.h"

namespace Pjsua
{
    namespace
    {
        std::mutex g_initMutex;
        bool g_initDone = false;

        // Once per process; a failed attempt is tried again by the next source.
        void InitLibrary()
        {
            // The lock covers the test and the initialisation together: a second thread waits for
            // the first attempt to end and then sees its result.
            std::lock_guard<std::mutex> lock(g_initMutex);
            if (g_initDone) return;
            const int code = mpg123_init();
            if (code != MPG123_OK) MpgMediaSource::ThrowLibError(code, "mpg123_init");
            // Reached only on success, since ThrowLibError does not return; after a failure the
            // flag stays false.
            g_initDone = true;
        }
    }

    void MpgMediaSource::ThrowLibError(int code, const std::string& call)
    {
        ESS::RaiseException<Mpg123MediaStreamException>(
            ESS_HERE, fmt::format(L"mpg123 error '{}' in {}", Utils::Utf8ToUnicode(mpg123_plain_strerror(code)),
                                  Utils::Utf8ToUnicode(call)),
            nullptr);
    }

    // For failures in the constructor once the file is open. The destructor does not run for an
    // object whose constructor raises, so the handle is closed and deleted here.
    void MpgMediaSource::ThrowHandleError()
    {
        // Copied before the handle goes, because the error text is looked up through the handle.
        const std::wstring text = Utils::Utf8ToUnicode(mpg123_strerror(m_handle));
        mpg123_close(m_handle);
        mpg123_delete(m_handle);
        m_handle = nullptr;
        ESS::RaiseException<Mpg123MediaStreamException>(ESS_HERE, text, nullptr);
    }

    MpgMediaSource::MpgMediaSource(const std::wstring& path)
    {
        InitLibrary();
        int error = MPG123_OK;
        m_handle = mpg123_new(nullptr, &error);
        // Without a handle there is nothing to ask for the last error, so the code comes from the
        // out parameter.
        if (m_handle == nullptr) ThrowLibError(error, "mpg123_new");
        try
        {
            if (mpg123_param(m_handle, MPG123_VERBOSE, 0, 0.0) != MPG123_OK)
                ThrowLibError(mpg123_errcode(m_handle), "mpg123_param");
            // The bridge is mono: a stereo file is mixed down by the decoder. Quiet: the
            // decoder's notes about a damaged file would go to standard error.
            if (mpg123_param(m_handle, MPG123_ADD_FLAGS, MPG123_MONO_MIX | MPG123_QUIET, 0.0) != MPG123_OK)
                ThrowLibError(mpg123_errcode(m_handle), "mpg123_param");
            const std::string utf8 = Utils::UnicodeToUtf8(path);
            const int code = mpg123_open(m_handle, utf8.c_str());
            if (code != MPG123_OK) ThrowLibError(mpg123_errcode(m_handle), "mpg123_open");
        }
        catch (...)
        {
            // No file is open on this path, so the handle is deleted without a close. The error
            // code was read from it before the raise.
            mpg123_delete(m_handle);
            m_handle = nullptr;
            throw;
        }

        long rate = 0;
        int channels = 0;
        int encoding = 0;
        if (mpg123_getformat(m_handle, &rate, &channels, &encoding) != MPG123_OK) ThrowHandleError();
        if (encoding != MPG123_ENC_SIGNED_16 || channels != MPG123_MONO)
        {
            // All output formats are withdrawn first and a single one allowed, at the file's own
            // rate, so the decoder has no other to choose.
            if (mpg123_format_none(m_handle) != MPG123_OK) ThrowHandleError();
            if (mpg123_format(m_handle, rate, MPG123_MONO, MPG123_ENC_SIGNED_16) != MPG123_OK) ThrowHandleError();
            // Asking again takes the new format as known, so the first read brings samples.
            if (mpg123_getformat(m_handle, &rate, &channels, &encoding) != MPG123_OK) ThrowHandleError();
        }
        // The scan goes through the whole file, so the length below is counted rather than
        // estimated from the first frames.
        if (mpg123_scan(m_handle) != MPG123_OK) ThrowHandleError();
        const off_t length = mpg123_length(m_handle);
        if (length == MPG123_ERR) ThrowHandleError();

        // Samples in 20 ms: 882 for mono at 44100 Hz. A rate too low to give one sample is refused
        // before the division below.
        const auto samplesPerFrame = static_cast<std::uint32_t>(channels * rate * 20 / 1000);
        if (samplesPerFrame == 0) ThrowHandleError();
        // Only whole 20 ms frames count: 100000 samples at 44100 Hz mono make 113 frames, so 2260
        // ms.
        m_durationMs = static_cast<std::int64_t>(length / samplesPerFrame) * channels * 20;
        m_audio = PjShared::PjAudioParams{static_cast<std::uint32_t>(channels), static_cast<std::uint32_t>(rate), 16,
                                          samplesPerFrame};
    }

    MpgMediaSource::~MpgMediaSource()
    {
        if (m_handle == nullptr) return;
        mpg123_close(m_handle);
        mpg123_delete(m_handle);
    }

    PjShared::PjMediaSourceBase::NextFrameResult MpgMediaSource::NextFrame(const CvDsp::RawFrame<short>& f)
    {
        ESS_ASSERT(f.IsValid());
        std::size_t done = 0;
        // mpg123 counts in bytes and the frame in samples, hence the factor of two here and the
        // division below.
        const int code = mpg123_read(m_handle, reinterpret_cast<unsigned char*>(f.m_pFrame), f.m_count * 2, &done);
        NextFrameResult r;
        r.m_used = static_cast<unsigned>(done / 2);
        if (code == MPG123_DONE)
        {
            // The read that first meets the end may still bring samples, so it only sets m_done;
            // the end is reported by a later read that gets MPG123_DONE again.
            if (m_done) r.m_end = true;
            m_done = true;
            return r;
        }
        if (code == MPG123_NEED_MORE) return r;
        // A normal read comes through here too: ReportError ignores MPG123_OK.
        ReportError(code);
        return r;
    }

    std::int64_t MpgMediaSource::Seek(std::int64_t ms)
    {
        const double seconds = static_cast<double>(ms / 1000);
        const off_t frame = mpg123_timeframe(m_handle, seconds);
        const off_t result = mpg123_seek_frame(m_handle, frame, SEEK_SET);
        if (result < 0)
        {
            // A negative position is an mpg123 error code. The caller gets -1 and the subscribers
            // get the details.
            ReportError(static_cast<int>(result));
            return -1;
        }
        return ms;
    }

    void MpgMediaSource::ReportError(int code)
    {
        if (code == MPG123_OK) return;
        // MPG123_ERR only says that the handle holds the real error; other codes have a fixed text
        // of their own.
        const char* text = code == MPG123_ERR ? mpg123_strerror(m_handle) : mpg123_plain_strerror(code);
        ErrorMessage msg;
        msg.m_text = c_playbackError;
        msg.m_details = L"mpg123: " + Utils::Utf8ToUnicode(text);
        m_errors.Notify(msg);
    }
}
