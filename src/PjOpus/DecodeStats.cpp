/*
 * Keeps the counts of one codec's decoding and turns them into an indented report. OnDecoded and
 * OnRecovered, called once per frame in stream order, cut the stream into good and lost runs,
 * while OnFecResult tracks runs of successful recovery. A lost run or an FecOk run enters its
 * series only when the opposite event ends it, so one still open is absent from the report.
 */
#include "PjOpus/DecodeStats.h"

#include <boost/format.hpp>

#include "ESS/Assert.h"

namespace PjOpus::Detail
{
    namespace
    {
        // Each level indents by four spaces: level 1 with "ok", 3 of 4, gives "    ok = 3
        // (75.0%)".
        std::string Counter(int level, const char* name, std::uint32_t count, std::uint32_t base)
        {
            // A zero base shows 0.0% rather than nan.
            const double share = base == 0 ? 0.0 : count * 100.0 / base;
            std::string s(static_cast<std::size_t>(level) * 4, ' ');
            s += name;
            s += " = ";
            s += (boost::format("%s (%.1f%%)") % count % share).str();
            return s;
        }

        std::string Series(const char* name, const Opus::Stat& s)
        {
            std::string text = name;
            text += ": ";
            if (s.Empty())
            {
                text += "N/A";
                return text;
            }
            const double avg = static_cast<double>(s.Sum()) / s.Count();
            text += (boost::format("avg %.3f, count %s, max %s frames") % avg % s.Count() % s.Max()).str();
            return text;
        }
    }

    namespace
    {
        void AddLine(std::string& s, const std::string& line)
        {
            s += '\n';
            s += line;
        }
    }

    const char* ToString(FecRecoverResult r)
    {
        switch (r)
        {
        case FecRecoverResult::FecOk: return "OK";
        case FecRecoverResult::FecFailed: return "FecFailed";
        case FecRecoverResult::FecNoFrame: return "FecNoFrame";
        case FecRecoverResult::FecBadSeq: return "FecBadSeq";
        }
        ESS_HALT("No return!");
    }

    // m_lossRun counts good frames outside a loss and recovered ones inside it. For good, good,
    // recovered, recovered, good it goes 1, 2, 1, 2, and the last call adds 2 to the lost series
    // and starts again at 1.
    void DecodeStats::OnDecoded()
    {
        if (m_inLoss)
        {
            m_lostSeries.Add(m_lossRun);
            m_lossRun = 1;
            m_inLoss = false;
        }
        else
        {
            ++m_lossRun;
        }
    }

    void DecodeStats::OnRecovered()
    {
        if (m_inLoss)
        {
            ++m_lossRun;
        }
        else
        {
            m_lossRun = 1;
            m_inLoss = true;
        }
    }

    void DecodeStats::OnFecResult(FecRecoverResult r)
    {
        if (r == FecRecoverResult::FecOk)
        {
            ++m_fecOkRun;
        }
        else
        {
            // The test keeps zero-length runs out when failures follow each other: FecOk, FecOk,
            // FecFailed, FecNoFrame adds a single 2.
            if (m_fecOkRun > 0) m_fecOkSeries.Add(m_fecOkRun);
            m_fecOkRun = 0;
        }
        ++m_fec;
        switch (r)
        {
        case FecRecoverResult::FecOk: ++m_fecOk; break;
        case FecRecoverResult::FecFailed: ++m_fecFailed; break;
        case FecRecoverResult::FecNoFrame: ++m_fecNoFrame; break;
        case FecRecoverResult::FecBadSeq: ++m_fecBadSeq; break;
        }
    }

    std::string DecodeStats::ToString() const
    {
        // Top-level shares are of all frames, indented ones of their own group: 90 decoded and 10
        // FEC, 8 of them ok, print 90.0%, 10.0% and 80.0%.
        const std::uint32_t base = m_decode + m_plc + m_fec;
        std::string s = Counter(0, "decode", m_decode, base);
        AddLine(s, Counter(1, "ok", m_decodeOk, m_decode));
        AddLine(s, Counter(1, "bad seq", m_decodeBadSeq, m_decode));
        // With no PLC count the FEC lines appear, even when all of them are zero.
        if (m_plc != 0)
        {
            AddLine(s, Counter(0, "recover (PLC)", m_plc, base));
            AddLine(s, Counter(1, "ok", m_plcOk, m_plc));
        }
        else
        {
            AddLine(s, Counter(0, "recover (FEC)", m_fec, base));
            AddLine(s, Counter(1, "ok", m_fecOk, m_fec));
            AddLine(s, Counter(1, "failed", m_fecFailed, m_fec));
            AddLine(s, Counter(1, "jb no frame", m_fecNoFrame, m_fec));
            AddLine(s, Counter(1, "bad seq", m_fecBadSeq, m_fec));
        }
        AddLine(s, Series("lost series", m_lostSeries));
        AddLine(s, Series("FEC OK series", m_fecOkSeries));
        AddLine(s, "Multiparsed frames: " + std::to_string(m_multiparsed));
        return s;
    }
}
