/*
 * Presents a device of another pjmedia sound factory under a new name, driver and clock rate, or
 * makes up a capture device that wraps nothing. The wrapping constructor resolves the global id to
 * a factory and local index, and InitPjmediaDevInfo then reads that factory's description and
 * overwrites the parts that differ. GetDefaultParam works from the stored description later and
 * takes its rate from there. The dummy has no factory, so its branches go round OrigOp and fill in
 * the values by hand.
 */
#include "PjsAudioDev/DriverDevice.h"

#include <cstring>
#include <sstream>

#include <pjmedia/errno.h>

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "PjShared/PjsExecApi.h"
#include "Utils/StringUtils.h"

namespace PjsAudioDev
{
    namespace
    {
        const char c_drvName[] = "Tarsel";
        // Names longer than this take the raised-last-byte form (the name field of the
        // engine's pjmedia build holds 63 bytes and the terminator).
        constexpr std::size_t c_nameField = 64;
        // The field may be larger than c_nameField but not smaller, since MakeDeviceName returns
        // up to 63 bytes and a terminator has to follow them.
        static_assert(c_nameField <= sizeof(pjmedia_aud_dev_info::name));

        const CvLogV2::Tag& InfoTag() { return CvLogV2::LegacyTags::Instance().Info; }

        // Bytes of s cut to at most maxBytes, never inside a UTF-8 sequence.
        std::string CutAtCharBoundary(const std::string& s, std::size_t maxBytes)
        {
            if (s.size() <= maxBytes) return s;
            // s[n] is the first byte dropped. If it is a continuation byte (10xxxxxx), the cut
            // would split a character, so n steps back to the lead byte, which is dropped too.
            // With maxBytes 63 and a two-byte character at 62 and 63, n becomes 62.
            std::size_t n = maxBytes;
            while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
            return s.substr(0, n);
        }

        // Index of the byte where the last character begins, found by stepping back over
        // continuation bytes. s must not be empty, or size() - 1 wraps round; MakeDeviceName
        // returns before the call in that case.
        std::size_t LastCharStart(const std::string& s)
        {
            std::size_t i = s.size() - 1;
            while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
            return i;
        }
    }

    pj_status_t ResolveGlobalDevId(std::int32_t id, pjmedia_aud_dev_factory** ppFactory, unsigned* pLocalIdx)
    {
        // The same walk as pjmedia's own lookup behind pjmedia_aud_dev_get_info.
        pjmedia_aud_subsys* sys = pjmedia_get_aud_subsys();
        if (sys == nullptr || sys->pf == nullptr) return PJMEDIA_EAUD_INIT;
        // Tested before the defaults because this id is negative too: below, it would pass for a
        // request for a default and could resolve to a driver's dev_idx.
        if (id == PJMEDIA_AUD_INVALID_DEV) return PJMEDIA_EAUD_INVDEV;
        if (id < 0)
        {
            const std::int32_t wanted = id;
            id = -1;
            // The first driver with a fitting default wins. Its dev_idx serves both directions and
            // goes before the separate capture and playback defaults.
            for (unsigned i = 0; i < sys->drv_cnt; ++i)
            {
                const pjmedia_aud_driver& drv = sys->drv[i];
                int local = -1;
                if (drv.dev_idx >= 0)
                    local = drv.dev_idx;
                else if (wanted == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV && drv.rec_dev_idx >= 0)
                    local = drv.rec_dev_idx;
                else if (wanted == PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV && drv.play_dev_idx >= 0)
                    local = drv.play_dev_idx;
                if (local >= 0)
                {
                    // Defaults are local to their driver, so start_idx makes them global: a driver
                    // starting at 3 with local default 1 gives id 4.
                    id = static_cast<std::int32_t>(drv.start_idx) + local;
                    break;
                }
            }
            if (id < 0) return PJMEDIA_EAUD_NODEFDEV;
        }
        if (static_cast<unsigned>(id) >= sys->dev_cnt || static_cast<unsigned>(id) >= PJMEDIA_AUD_MAX_DEVS)
            return PJMEDIA_EAUD_INVDEV;
        // An entry packs the driver's number in the high 16 bits and the device's local index in
        // the low 16: 0x00020003 is device 3 of driver 2. The outputs are written only after both
        // parts pass their range checks.
        const unsigned fid = sys->dev_list[id] >> 16;
        const unsigned index = sys->dev_list[id] & 0xFFFF;
        if (fid >= sys->drv_cnt || index >= sys->drv[fid].dev_cnt || sys->drv[fid].f == nullptr)
            return PJMEDIA_EAUD_INVDEV;
        *ppFactory = sys->drv[fid].f;
        *pLocalIdx = index;
        return PJ_SUCCESS;
    }

    std::string MakeDeviceName(const std::string& devName, const std::string& drvName)
    {
        const std::string joined = devName + "@" + drvName;
        // The comparison leaves room for the terminator: a 58-byte device name with "@ALSA" makes
        // 63 bytes and is used joined, while one of 59 bytes makes 64 and takes the altered form.
        if (joined.size() < c_nameField) return joined;
        std::string name = CutAtCharBoundary(devName, c_nameField - 1);
        // Nothing is left to alter when the device name is empty and the driver name alone fills
        // the field.
        if (name.empty()) return "*";
        const std::size_t last = LastCharStart(name);
        const unsigned char c = static_cast<unsigned char>(name[last]);
        // A one-byte character is raised by one; a longer one would turn into broken UTF-8,
        // so it gives way to a '*'.
        if (last == name.size() - 1 && c < 0x7E)
        {
            // A final 'e' becomes 'f'. The limit keeps the result printable: '}' may still become
            // '~', but '~' itself takes the other branch, as raising it would give the DEL control
            // character.
            name[last] = static_cast<char>(c + 1);
        }
        else
        {
            // The whole last character goes and one byte comes back, so the name does not grow
            // past its 63 bytes.
            name.erase(last);
            name.push_back('*');
        }
        return name;
    }

    Device::Device(CvLogV2::Log& parent, std::int32_t globalId, bool capture, bool playback, unsigned clockRate)
        : m_capture(capture), m_playback(playback), m_log(parent, "Dev", CvLogV2::CtorMode::Generator)
    {
        // Must come before InitPjmediaDevInfo, which asks the resolved factory for the
        // description.
        const pj_status_t status = ResolveGlobalDevId(globalId, &m_pOrigFactory, &m_origLocalIdx);
        if (status != PJ_SUCCESS)
            ESS::AssertionFailed(PjShared::Helpers::ResolveErrorDesc(status), ESS_HERE, true);
        ESS_ASSERT(m_pOrigFactory != 0);
        InitPjmediaDevInfo(clockRate);
    }

    Device::Device(CvLogV2::Log& parent, unsigned clockRate)
        : m_dummy(true), m_capture(true), m_playback(false), m_log(parent, "Dev", CvLogV2::CtorMode::Generator)
    {
        InitPjmediaDevInfo(clockRate);
    }

    // The dummy has no wrapped factory, so callers have to rule it out with IsDummy first. OrigOp
    // goes through here and has the same precondition.
    pjmedia_aud_dev_factory* Device::OrigFactory() const
    {
        ESS_ASSERT(m_pOrigFactory);
        return m_pOrigFactory;
    }

    const pjmedia_aud_dev_factory_op* Device::OrigOp() const
    {
        const pjmedia_aud_dev_factory_op* op = OrigFactory()->op;
        ESS_ASSERT(op != 0);
        return op;
    }

    void Device::InitPjmediaDevInfo(unsigned clockRate)
    {
        m_pjmediaInfo = std::make_unique<pjmedia_aud_dev_info>();
        std::memset(m_pjmediaInfo.get(), 0, sizeof(pjmedia_aud_dev_info));
        if (m_dummy)
        {
            std::strcpy(m_pjmediaInfo->driver, "DummyDrv");
            std::strcpy(m_pjmediaInfo->name, "DummyDev");
            // The dummy is built with m_capture set, and the check below wants an input for that.
            m_pjmediaInfo->input_count = 1;
        }
        else
        {
            const pj_status_t status = OrigOp()->get_dev_info(m_pOrigFactory, m_origLocalIdx, m_pjmediaInfo.get());
            ESS_ASSERT(status == PJ_SUCCESS);
        }
        if (m_capture) ESS_ASSERT(m_pjmediaInfo->input_count > 0);
        if (m_playback) ESS_ASSERT(m_pjmediaInfo->output_count > 0);

        // strnlen bounds the read to the field even if the wrapped factory filled it without a
        // terminator. Both strings are copies, so they stay valid when the fields are overwritten
        // below.
        const std::string wrappedName(m_pjmediaInfo->name, strnlen(m_pjmediaInfo->name, sizeof(m_pjmediaInfo->name)));
        const std::string wrappedDrv(m_pjmediaInfo->driver, strnlen(m_pjmediaInfo->driver, sizeof(m_pjmediaInfo->driver)));
        const std::string devName = MakeDeviceName(wrappedName, wrappedDrv);

        std::ostringstream line;
        line << "Dev `" << c_drvName << "` Dir:" << (m_capture ? " in" : "") << (m_playback ? " out" : "")
             << " mapped to `" << wrappedName << "`";
        if (m_dummy)
            line << " idx = none";
        else
            line << " idx = " << m_origLocalIdx;
        line << "\tNewDevName: '" << devName;
        m_log.PutText(InfoTag(), Utils::LocaleStringToUnicode(line.str()), true);

        ESS_ASSERT(devName.size() < sizeof(m_pjmediaInfo->name));
        // Clearing the whole field first removes the rest of a longer old name and supplies the
        // terminator that memcpy does not write.
        std::memset(m_pjmediaInfo->name, 0, sizeof(m_pjmediaInfo->name));
        std::memcpy(m_pjmediaInfo->name, devName.data(), devName.size());
        std::memset(m_pjmediaInfo->driver, 0, sizeof(m_pjmediaInfo->driver));
        std::strcpy(m_pjmediaInfo->driver, c_drvName);
        // GetDefaultParam reads the rate back from here, so this is where the wrapped device's own
        // default rate gives way to the caller's.
        m_pjmediaInfo->default_samples_per_sec = clockRate;
        if (m_dummy)
        {
            m_pjmediaInfo->caps = 0;
            m_pjmediaInfo->routes = 0;
            m_pjmediaInfo->ext_fmt_cnt = 0;
        }
    }

    pj_status_t Device::GetDefaultParam(pjmedia_aud_param& param, unsigned localIdx) const
    {
        if (!m_dummy)
        {
            // Runs first, since it fills the whole structure with the wrapped device's proposal,
            // and the assignments below then replace the frame, rate and ids.
            const pj_status_t status = OrigOp()->default_param(m_pOrigFactory, m_origLocalIdx, &param);
            if (status != PJ_SUCCESS) return status;
        }
        const unsigned rate = m_pjmediaInfo->default_samples_per_sec;
        // 10 ms, the only frame the voice chain takes, whatever the wrapped device proposes.
        param.samples_per_frame = rate / 100;
        param.clock_rate = rate;
        // The wrapped factory put in its own local indexes, which would mean other devices here. A
        // direction this device does not serve gets the invalid id.
        param.rec_id = m_capture ? static_cast<int>(localIdx) : PJMEDIA_AUD_INVALID_DEV;
        param.play_id = m_playback ? static_cast<int>(localIdx) : PJMEDIA_AUD_INVALID_DEV;
        if (m_dummy)
        {
            param.dir = PJMEDIA_DIR_CAPTURE;
            param.channel_count = 1;
            param.bits_per_sample = 16;
            param.flags = 0;
            param.input_latency_ms = param.output_latency_ms = 0;
            param.input_vol = param.output_vol = 0;
            param.input_route = param.output_route = PJMEDIA_AUD_DEV_ROUTE_DEFAULT;
            param.ec_enabled = PJ_FALSE;
            param.ec_tail_ms = 0;
            param.plc_enabled = param.cng_enabled = param.vad_enabled = PJ_FALSE;
        }
        else
        {
            ESS_ASSERT(param.channel_count == 1);
        }
        ESS_ASSERT(param.bits_per_sample == 16);
        ESS_ASSERT(IsValidClockRate(param.clock_rate));
        return PJ_SUCCESS;
    }
}
