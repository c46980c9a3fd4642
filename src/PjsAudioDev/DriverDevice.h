#pragma once

// One device of the engine's audio driver: it stands for a device of the wrapped sound
// factory (or for nothing: the dummy capture device) and shows it to pjmedia under a name of
// its own, driver "Tarsel", at the profile's clock rate.

#include <cstdint>
#include <memory>
#include <string>

#include <pjmedia-audiodev/audiodev_imp.h>

#include "CvLogV2/CvLogNodeV2.h"

namespace PjsAudioDev
{
    inline bool IsValidClockRate(unsigned rate) { return rate == 16000 || rate == 32000 || rate == 48000; }

    // pjmedia's own resolution of a global id (an index or -1/-2) to its factory and the local
    // index there. PJ_SUCCESS or pjmedia's error.
    pj_status_t ResolveGlobalDevId(std::int32_t id, pjmedia_aud_dev_factory** ppFactory, unsigned* pLocalIdx);

    // The name under which our device shows the wrapped one: "<device>@<driver>" when that
    // fits the name field with its terminator, else the device name cut to fit at a character
    // boundary with its last byte raised by one (so it still differs from the wrapped name).
    std::string MakeDeviceName(const std::string& devName, const std::string& drvName);

    class Device
    {
    public:
        // A wrapped device; the global id may be -1 or -2.
        Device(CvLogV2::Log& parent, std::int32_t globalId, bool capture, bool playback, unsigned clockRate);
        // The dummy capture device.
        Device(CvLogV2::Log& parent, unsigned clockRate);
        Device(const Device&) = delete;
        Device& operator=(const Device&) = delete;

        bool IsDummy() const { return m_dummy; }
        bool IsCapture() const { return m_capture; }
        bool IsPlayback() const { return m_playback; }
        pjmedia_aud_dev_factory* OrigFactory() const;
        const pjmedia_aud_dev_factory_op* OrigOp() const;
        unsigned OrigLocalIdx() const { return m_origLocalIdx; }
        const pjmedia_aud_dev_info& Info() const { return *m_pjmediaInfo; }

        pj_status_t GetDefaultParam(pjmedia_aud_param& param, unsigned localIdx) const;

    private:
        void InitPjmediaDevInfo(unsigned clockRate);

        bool m_dummy = false;
        bool m_capture;
        bool m_playback;
        CvLogV2::Log m_log;
        pjmedia_aud_dev_factory* m_pOrigFactory = nullptr;
        unsigned m_origLocalIdx = 0;
        std::unique_ptr<pjmedia_aud_dev_info> m_pjmediaInfo;
    };
}
