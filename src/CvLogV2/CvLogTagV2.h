#pragma once

// Log levels, tags and level options.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/optional.hpp>

#include "Platform/Mutex.h"

namespace CvLogV2
{
    class Path;

    // Levels 1..31 are tag levels; bit n-1 of a mask enables level n.
    inline constexpr int c_logLevelCount = 32;

    struct LevelInfo
    {
        std::int16_t level;
        std::string name;
        boost::optional<std::int16_t> legacy;
    };

    // The table of named levels, in level order.
    class LevelTable
    {
    public:
        static const LevelTable& Instance();
        const LevelInfo* Find(std::int16_t level) const;
        const LevelInfo* FindLegacy(std::int16_t legacy) const;
        const LevelInfo* Begin() const;
        const LevelInfo* End() const;

    private:
        LevelTable();
    };

    std::string LevelName(std::int16_t level);
    // Mask of the levels 1..n: 0 for n < 1, all bits for n >= 32.
    constexpr std::uint32_t LevelMask(int n)
    {
        return n < 1 ? 0u : (n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u));
    }
    boost::optional<std::int16_t> LevelMaskAsHighestLevel(std::uint32_t mask);
    std::string LevelMaskToText(std::uint32_t mask);

    class Tag
    {
    public:
        Tag(std::int16_t level, const char* pChName, bool keepWhole = false);
        Tag(std::int16_t level, const std::string& name, bool keepWhole = false);
        virtual ~Tag() = default;

        Tag(const Tag&) = delete;
        Tag& operator=(const Tag&) = delete;

        void SetLevel(std::int16_t level);
        std::int16_t Level() const { return m_level; }
        bool KeepWhole() const { return m_keepWhole; }

        // The name; a tag without one takes DefaultName under the given (root) mutex.
        const char* Name(Platform::MutexRecursive& mutex) const;
        bool NameFilled() const { return m_nameFilled.load(std::memory_order_acquire); }

    protected:
        // For UserTag: the name is made from the dynamic class on first use.
        explicit Tag(std::int16_t level);

        std::string DefaultName() const;

    private:
        void FillName(const std::string* pName, const char* pChName) const;

        std::int16_t m_level = 0;
        mutable std::atomic<bool> m_nameFilled{false};
        mutable const char* m_pName = nullptr;
        mutable std::string m_name;
        bool m_keepWhole = false;
    };

    // A tag of level "User" (16) named after its class: TagPacket -> "Packet",
    // TrackingTag -> "Tracking".
    class UserTag : public Tag
    {
    public:
        UserTag() : Tag(16) {}
    };

    // The eight predefined tags, levels 1..8.
    struct LegacyTags
    {
        Tag Important{1, "Important"};
        Tag Error{2, "Error"};
        Tag LogError{3, "LogError"};
        Tag LogTraceOnce{4, "LogTraceOnce"};
        Tag Warning{5, "Warning"};
        Tag LogInfo{6, "LogInfo"};
        Tag Info{7, "Info"};
        Tag LogTrace{8, "LogTrace"};

        // Created on first use, never destroyed.
        static const LegacyTags& Instance();
    };

    struct LevelParseResult
    {
        std::function<boost::optional<std::uint32_t>(const Path&)> lookup;
        std::string description;
    };

    // "node = mode; ..." -> lookup function and description. Raises ESS::Exception
    // (or BadLexicalCast) on bad text.
    LevelParseResult ParseLogLevelOptions(const std::string& options);

    // Exposed for tests: the mask of one option's mode, none when it does not parse.
    boost::optional<std::uint32_t> ParseLevelMode(const std::string& mode);
}
