#include "PlatformMedia/AgcLevelCtrl.h"

#include <algorithm>
#include <cstdlib>

#include "ESS/Assert.h"

namespace PlatformMedia
{
    AgcLevelCtrl::AgcLevelCtrl(CvLogV2::Log& ownerLog, GetLevelFn getLevel, SetLevelFn setLevel)
        : iCore::MsgObject(iCore::MsgObject::CreatorOwns),
          m_log(ownerLog),
          m_getLevel(std::move(getLevel)),
          m_setLevel(std::move(setLevel))
    {
        ESS_ASSERT(m_getLevel);
        ESS_ASSERT(m_setLevel);
    }

    void AgcLevelCtrl::PostCorrection(int stepPerc, int minLevelPerc)
    {
        PutFunctor([this, stepPerc, minLevelPerc] { OnAgcCorrection(stepPerc, minLevelPerc); });
    }

    void AgcLevelCtrl::OnAgcCorrection(int stepPerc, int minLevelPerc)
    {
        int curr = m_getLevel();
        // No level available: nothing to correct, however close the reading is to ours.
        if (curr < 0) return;
        // Only once we have set a level is a nearby reading taken as ours; before that every
        // reading counts, so a quiet microphone (0..15 %) can be raised.
        if (m_lastSet >= 0 && std::abs(curr - m_lastSet) <= c_stickyRangePerc) curr = m_lastSet;

        int next = std::max(curr + stepPerc, minLevelPerc);
        next = std::min(next, c_maxLevelPerc);
        m_log.Add(CvLogV2::LegacyTags::Instance().Info, "On AgcCorrectrion: currLevel={}% delta={}% setNew={}%", curr,
                  stepPerc, next);
        if (next != curr)
        {
            m_setLevel(next);
            m_lastSet = next;
        }
    }
}
