/*
 * Maps log levels to names and masks, gives tags their names, and turns an options text into a
 * lookup from node path to level mask. Parsing runs entry by entry: the mode becomes a mask, and
 * the node name goes into an exact or a pattern table. The level table and the shared tags are
 * created on first use and never destroyed, so code running during process exit can still use
 * them. A tag's name may be filled in late, under a mutex the caller supplies.
 */
#include "CvLogV2/CvLogTagV2.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/regex.hpp>
#include <fmt/format.h>

#include "CvLogV2/CvLogPathV2.h"
#include "ESS/Assert.h"
#include "Platform/TypeName.h"
#include "Utils/IntToString.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/OptionsMap.h"
#include "Utils/StringUtils.h"

namespace CvLogV2
{
    namespace
    {
        const std::vector<LevelInfo>& Rows()
        {
            static const std::vector<LevelInfo>* p = new std::vector<LevelInfo>{
                {0, "Off", std::int16_t(0)},
                {1, "Important", boost::none},
                {2, "Error", std::int16_t(1)},
                {3, "LogError", boost::none},
                {4, "LogTraceOnce", boost::none},
                {5, "Warning", std::int16_t(2)},
                {6, "LogInfo", boost::none},
                {7, "Info", std::int16_t(3)},
                {8, "LogTrace", boost::none},
                {16, "User", std::int16_t(4)},
            };
            return *p;
        }

        [[noreturn]] void RaiseText(const ESS::CppLocation& loc, const std::string& text)
        {
            ESS::RaiseException<ESS::Exception>(loc, Utils::LocaleStringToUnicode(text), nullptr);
        }

        // Exact node names first, then "*" masks in order of addition.
        class LevelMapper
        {
        public:
            // The formats use sed syntax. m_escape puts a backslash before each special character,
            // then m_star turns the escaped star into ".*": "R.Net*" becomes "R\.Net\*" and then
            // "R\.Net.*".
            LevelMapper()
                : m_escape("[.^$|()\\[\\]{}*+?\\\\]"), m_escapeFmt("\\\\&"), m_star("\\\\\\*"), m_starFmt("\\.\\*")
            {
            }

            void Add(const std::string& name, std::uint32_t mask)
            {
                if (name.find('*') != std::string::npos)
                {
                    // Escaping has to come first; otherwise the ".*" put in for the star would be
                    // escaped itself.
                    std::string re = boost::regex_replace(name, m_escape, m_escapeFmt,
                                                          boost::match_default | boost::format_sed);
                    re = boost::regex_replace(re, m_star, m_starFmt, boost::match_default | boost::format_sed);
                    m_masks.push_back({boost::regex(re), mask});
                    return;
                }
                if (!m_exact.emplace(name, mask).second) RaiseText(ESS_HERE, fmt::format("Duplicate node {}", name));
            }

            boost::optional<std::uint32_t> Find(const Path& path) const
            {
                const std::string& full = path.FullName();
                auto it = m_exact.find(full);
                if (it != m_exact.end()) return it->second;
                // The whole path has to match, and the first hit wins. "R.Net*" covers "R.Net" and
                // also "R.Network.In", since the star matches dots too.
                for (const auto& m : m_masks)
                    if (boost::regex_match(full, m.re)) return m.mask;
                return boost::none;
            }

        private:
            struct MaskEntry
            {
                boost::regex re;
                std::uint32_t mask;
            };

            std::map<std::string, std::uint32_t> m_exact;
            std::vector<MaskEntry> m_masks;
            boost::regex m_escape;
            std::string m_escapeFmt;
            boost::regex m_star;
            std::string m_starFmt;
        };
    }

    // ---- LevelTable ----

    LevelTable::LevelTable() = default;

    const LevelTable& LevelTable::Instance()
    {
        static const LevelTable* p = new LevelTable;
        Rows();
        return *p;
    }

    const LevelInfo* LevelTable::Begin() const { return Rows().data(); }
    const LevelInfo* LevelTable::End() const { return Rows().data() + Rows().size(); }

    const LevelInfo* LevelTable::Find(std::int16_t level) const
    {
        for (const LevelInfo* p = Begin(); p != End(); ++p)
            if (p->level == level) return p;
        return nullptr;
    }

    const LevelInfo* LevelTable::FindLegacy(std::int16_t legacy) const
    {
        // Rows without a legacy number are passed over: 3 finds "Info" (level 7), while level 3
        // itself has none.
        for (const LevelInfo* p = Begin(); p != End(); ++p)
            if (p->legacy && *p->legacy == legacy) return p;
        return nullptr;
    }

    std::string LevelName(std::int16_t level)
    {
        const LevelInfo* p = LevelTable::Instance().Find(level);
        // Levels without a row show as their number: 16 gives "User", 9 gives "9".
        return p ? p->name : std::to_string(level);
    }

    // Mask 7: 7 & 8 is 0 and three bits are set, so the result is 3. Mask 5: 5 & 6 is 4, so none.
    // With all 32 bits set the sum wraps to 0 and the result is 32.
    boost::optional<std::int16_t> LevelMaskAsHighestLevel(std::uint32_t mask)
    {
        if (mask == 0) return boost::none;
        // Contiguous from bit 0: adding one clears every set bit.
        if ((mask & (mask + 1u)) != 0) return boost::none;
        return static_cast<std::int16_t>(__builtin_popcount(mask));
    }

    // 0 gives "Off", 7 gives "LogError]", and 5, which has a gap, gives "LogError/Important"
    // followed by the hexadecimal mask in brackets.
    std::string LevelMaskToText(std::uint32_t mask)
    {
        if (mask == 0) return LevelName(0);
        if (auto h = LevelMaskAsHighestLevel(mask)) return LevelName(*h) + "]";
        std::string names;
        for (int level = 32; level >= 1; --level)
        {
            if ((mask & (1u << (level - 1))) == 0) continue;
            if (!names.empty()) names += "/";
            names += LevelName(static_cast<std::int16_t>(level));
        }
        return fmt::format("{} ({})", names, Utils::IntToHexString(mask, true, 4));
    }

    // ---- Tag ----

    Tag::Tag(std::int16_t level, const char* pChName, bool keepWhole) : m_keepWhole(keepWhole)
    {
        SetLevel(level);
        FillName(nullptr, pChName);
    }

    Tag::Tag(std::int16_t level, const std::string& name, bool keepWhole) : m_keepWhole(keepWhole)
    {
        SetLevel(level);
        FillName(&name, nullptr);
    }

    // Leaves the name open until Name is called: during construction typeid(*this) would still
    // report Tag and not a derived class.
    Tag::Tag(std::int16_t level)
    {
        SetLevel(level);
    }

    void Tag::SetLevel(std::int16_t level)
    {
        ESS_ASSERT((level > 0) && (level < c_logLevelCount));
        m_level = level;
    }

    // May run once per tag. A std::string is copied, while of pChName only the pointer is kept, so
    // that text has to outlive the tag.
    void Tag::FillName(const std::string* pName, const char* pChName) const
    {
        ESS_ASSERT(!m_nameFilled.load());
        ESS_ASSERT((pName != nullptr) || (pChName != nullptr));
        if (pName != nullptr)
        {
            ESS_ASSERT(!pName->empty());
            m_name = *pName;
            m_pName = m_name.c_str();
        }
        else
        {
            ESS_ASSERT(pChName[0] != 0);
            m_pName = pChName;
        }
        // Stored last with release order, so a thread that sees the flag also sees m_name and
        // m_pName.
        m_nameFilled.store(true, std::memory_order_release);
    }

    const char* Tag::Name(Platform::MutexRecursive& mutex) const
    {
        if (!m_nameFilled.load(std::memory_order_acquire))
        {
            std::lock_guard lock(mutex);
            // Tested again under the mutex: another thread may have filled the name during the
            // wait, and a second FillName would fail its assertion.
            if (!m_nameFilled.load(std::memory_order_acquire))
            {
                std::string name = DefaultName();
                FillName(&name, nullptr);
            }
        }
        ESS_ASSERT(m_pName != nullptr);
        return m_pName;
    }

    std::string Tag::DefaultName() const
    {
        std::string name = Platform::PrettyTypeName(Platform::RawTypeName(typeid(*this)));
        std::size_t pos = name.rfind("::");
        if (pos != std::string::npos) name = name.substr(pos + 2);
        // "TagDisk" and "DiskTag" both give "Disk", while "Tagged" stays, having no capital after
        // "Tag". Shorter names are left whole, so that "Tag" does not become empty, which FillName
        // refuses.
        if (name.size() >= 4)
        {
            if (name.compare(0, 3, "Tag") == 0 && name[3] >= 'A' && name[3] <= 'Z')
                name = name.substr(3);
            else if (name.compare(name.size() - 3, 3, "Tag") == 0)
                name = name.substr(0, name.size() - 3);
        }
        return name;
    }

    const LegacyTags& LegacyTags::Instance()
    {
        static const LegacyTags* p = new LegacyTags;
        return *p;
    }

    // ---- level options ----

    boost::optional<std::uint32_t> ParseLevelMode(const std::string& mode)
    {
        if (mode.empty()) return boost::none;
        if (mode.compare(0, 2, "0x") == 0)
        {
            unsigned int value = 0;
            if (!Utils::HexStringToInt(mode, value, true)) return boost::none;
            return static_cast<std::uint32_t>(value);
        }
        if (mode.back() == ']')
        {
            // The number before the bracket is the level itself, not a legacy number.
            short n = LexicalCastImpl<short, std::string>(mode.substr(0, mode.size() - 1));
            // As unsigned, a negative number fails the range test too: -1 becomes 65535.
            std::uint16_t u = static_cast<std::uint16_t>(n);
            if (u > 32) return boost::none;
            return LevelMask(u);
        }
        // A bare number is a legacy level: "3" maps to level 7 and "4" to 16. An unmapped number
        // raises an exception instead of returning none.
        short legacy = LexicalCastImpl<short, std::string>(mode);
        const LevelInfo* p = LevelTable::Instance().FindLegacy(legacy);
        if (p == nullptr) RaiseText(ESS_HERE, fmt::format("Can't map legacy level {}", legacy));
        return LevelMask(p->level);
    }

    LevelParseResult ParseLogLevelOptions(const std::string& options)
    {
        using Map = std::map<std::string, std::string>;
        // The map hands the entries over sorted by node name, so "*" masks are added, and later
        // tried, in that order and not as written.
        Map entries = Utils::ParseOptionsMapCont<Map>(options);
        auto mapper = std::make_shared<LevelMapper>();
        std::string description;
        for (const auto& [key, value] : entries)
        {
            boost::optional<std::uint32_t> mask = ParseLevelMode(value);
            // One bad mode rejects the whole text, so no partial lookup is returned.
            if (!mask) RaiseText(ESS_HERE, fmt::format("Unable to parse mode '{}' for node '{}'", value, key));
            mapper->Add(key, *mask);
            if (!description.empty()) description += "\n";
            description += fmt::format("{} = {}", key, LevelMaskToText(*mask));
        }
        LevelParseResult res;
        // The lookup holds the mapper by shared pointer, which keeps it alive after this function
        // returns and lets copies of the lookup share one table.
        res.lookup = [mapper](const Path& path) { return mapper->Find(path); };
        res.description = description;
        return res;
    }
}
