/*
 * Gives callers a log handle whose messages pass through a shared tree node to the root. Add
 * checks the message pointer, the handle and the level mask before it formats anything, then turns
 * the text wide and passes it to the node, which builds the record. The formatting helpers report
 * failure by a bool instead of throwing, so a bad format string becomes a logged error. The level
 * mask is atomic, so the level test needs no lock.
 */
#pragma once

// (log tree) and (writing records): the handle CvLogV2::Log and its node.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "CvLogV2/CvLogPathV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"

namespace CvLogV2
{
    class LogRoot;
    class Stream;

    enum class CtorMode : int
    {
        Unique = 0,
        Generator = 1,
    };

    // 0: children must not outlive the node's last handle (reported); other values: no report.
    enum class ChildrenDetach : int
    {
        Report = 0,
        NoReport = 1,
    };

    namespace detail
    {
        // Narrow text of the system code page to wide; ASCII takes a fast path.
        std::wstring WidenLocale(const char* p, std::size_t size);
        inline std::wstring WidenLocale(const std::string& s) { return WidenLocale(s.data(), s.size()); }

        // Decaying first lets string literals count as text: const char[6] becomes const char*.
        template <class T>
        inline constexpr bool IsNarrowText =
            std::is_same_v<std::decay_t<T>, std::string> || std::is_same_v<std::decay_t<T>, std::string_view> ||
            std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;

        // fmt 9 refuses narrow strings in wide formats: they are widened first.
        template <class T>
        decltype(auto) WideArg(const T& v)
        {
            // Widened text comes back as a new wstring by value, while the parentheses in return
            // (v) make decltype(auto) yield a reference to the caller's argument, so nothing is
            // copied.
            if constexpr (IsNarrowText<T>)
                return WidenLocale(std::string(v));
            else
                return (v);
        }

        template <class... Args>
        bool FormatNarrow(std::wstring& out, const char* pMsg, const Args&... args)
        {
            try
            {
                fmt::memory_buffer buf;
                // The format string is known only at run time, so a mismatch such as "{} {}" with
                // one argument shows up here as an exception.
                fmt::vformat_to(std::back_inserter(buf), fmt::string_view(pMsg), fmt::make_format_args(args...));
                out = WidenLocale(buf.data(), buf.size());
                return true;
            }
            catch (const std::exception&)
            {
                return false;
            }
        }

        template <class... Args>
        bool FormatWideImpl(std::wstring& out, const wchar_t* pMsg, const Args&... args)
        {
            try
            {
                out = fmt::vformat(fmt::wstring_view(pMsg), fmt::make_wformat_args(args...));
                return true;
            }
            catch (const std::exception&)
            {
                return false;
            }
        }

        // Narrow arguments are widened before FormatWideImpl is entered, so its own try cannot
        // catch what the widening throws; this outer one does. The widened temporaries live until
        // the call returns, which is long enough because the result is a finished string.
        template <class... Args>
        bool FormatWide(std::wstring& out, const wchar_t* pMsg, const Args&... args)
        {
            try
            {
                return FormatWideImpl(out, pMsg, WideArg(args)...);
            }
            catch (const std::exception&)
            {
                return false;
            }
        }
    }

    class Log
    {
    public:
        class Impl;

        static constexpr std::uint32_t c_aliveSignature = 0xC10A9901;

        // The root node; used once, by the log root.
        Log(LogRoot& root, const std::string& name);
        // A child of the parent's node.
        Log(const Log& parent, const std::string& name, CtorMode mode = CtorMode::Unique,
            ChildrenDetach detach = ChildrenDetach::Report);
        ~Log();

        Log(const Log&) = delete;
        Log& operator=(const Log&) = delete;

        // A static handle used before its constructor has run still holds zero here, so the
        // comparison fails and DeadHandle is called, which does not return.
        void AssertAlive() const
        {
            if (m_alive != c_aliveSignature) DeadHandle();
        }

        bool Active(std::int16_t level) const;
        bool Active(const Tag& tag) const { return Active(tag.Level()); }

        // Brace-style message with arguments (fmt); without arguments the text is taken as is.
        template <class... Args>
        void Add(const Tag& tag, const char* pMsg, const Args&... args);
        template <class... Args>
        void Add(const Tag& tag, const wchar_t* pMsg, const Args&... args);

        void Put(const char* pData, const Tag& tag);
        void PutText(const Tag& tag, std::wstring text, bool check);
        Stream MakeStream(const Tag& tag);

        const std::string& FullName() const;
        // Explicit mask, written "Set level '{}'{}" under LogInfo first.
        void SetLevel(std::uint32_t mask, bool recursive);
        // Used by the root after new level options; no message, no alive test.
        bool SetLevel(std::uint32_t mask, bool recursive, bool fromConfig);

        Impl& Node() const { return *m_impl; }

    private:
        [[noreturn]] void DeadHandle() const;
        [[noreturn]] static void NullMessage();

        std::uint32_t m_alive = c_aliveSignature;
        std::shared_ptr<Impl> m_impl;
    };

    class Log::Impl
    {
    public:
        enum LevelSrc
        {
            Inherited = 0,
            FromConfig = 1,
        };

        Impl(LogRoot& root, const std::shared_ptr<Impl>& parent, const std::string& name, CtorMode mode,
             ChildrenDetach detach, const void* handle);
        ~Impl();
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;

        bool Active(std::int16_t level) const
        {
            // Level 0 has no bit: without this test (0 - 1) & 31 would pick bit 31, the bit of
            // level 32.
            if (level <= 0) LevelBelowOne();
            // Level n is bit n - 1: with mask 0x7, level 3 shifts by 2 and finds 1, level 4 shifts
            // by 3 and finds 0. The & 31 keeps the shift within the width of the mask, so level 33
            // reads the same bit as level 1.
            return ((m_mask.load(std::memory_order_relaxed) >> ((level - 1) & 31)) & 1u) != 0;
        }

        LogRoot& Root() const { return m_root; }
        const Path& GetPath() const { return *m_path; }
        const std::string& FullName() const { return m_path->FullName(); }
        std::uint32_t Mask() const { return m_mask.load(std::memory_order_relaxed); }

        bool SetLevel(std::uint32_t mask, bool recursive, bool fromConfig);
        void HandleDestruction(long remaining);
        bool HasChild(const std::string& name) const;
        void DumpTree(std::vector<std::string>& lines, int depth) const;
        std::string ChildrenText(bool full) const;
        std::size_t ChildCount() const { return m_children.size(); }

        // The node's side of PutText: builds the record and hands it to the root.
        void PutText(const Tag& tag, std::wstring text, bool check);
        void PutText(std::int16_t level, const char* tagName, bool keepWhole, std::wstring text);

        // Messages of the tree itself: written only when the tag is active here.
        template <class... Args>
        void Own(const Tag& tag, const char* pMsg, const Args&... args)
        {
            // Tested first so that an inactive message costs no formatting; text that fails to
            // format is not written.
            if (!Active(tag.Level())) return;
            std::wstring text;
            if (detail::FormatNarrow(text, pMsg, args...)) PutText(tag, std::move(text), false);
        }

        // Safe references held by streams; the node must outlive them.
        void AddSafeRef() { m_safeRefs.fetch_add(1, std::memory_order_relaxed); }
        void ReleaseSafeRef() { m_safeRefs.fetch_sub(1, std::memory_order_relaxed); }

    private:
        LevelSrc Init(const std::shared_ptr<Impl>& parent, const std::string& name, CtorMode mode);
        std::string AddChild(Impl* pC, const std::string& name, bool generate);
        void RemoveChild(Impl* pC);
        std::string VerifyAndMakeName(const std::string& origName, bool generate);
        [[noreturn]] static void LevelBelowOne();

        LogRoot& m_root;
        std::shared_ptr<Path> m_path;
        ChildrenDetach m_detach;
        // No level is active until a mask is stored. Readers load it relaxed and without a lock,
        // so a thread may briefly go by the former mask after a change.
        std::atomic<std::uint32_t> m_mask{0};
        std::shared_ptr<Impl> m_parent;
        // Raw pointers, since owning ones would form a cycle with m_parent and keep the nodes from
        // being freed. A child therefore has to leave this list before it is destroyed.
        std::vector<Impl*> m_children;
        std::uint32_t m_genCounter = 0;
        std::atomic<int> m_safeRefs{0};
    };

    inline bool Log::Active(std::int16_t level) const
    {
        AssertAlive();
        return m_impl->Active(level);
    }

    template <class... Args>
    void Log::Add(const Tag& tag, const char* pMsg, const Args&... args)
    {
        // Comes before the level test, so a null message is reported even when the tag's level is
        // off.
        if (pMsg == nullptr) NullMessage();
        AssertAlive();
        if (!m_impl->Active(tag.Level())) return;
        // Without arguments fmt is not called, so braces in the text stay as they are: "set {a}"
        // is written unchanged.
        if constexpr (sizeof...(Args) == 0)
        {
            m_impl->PutText(tag, detail::WidenLocale(pMsg, std::char_traits<char>::length(pMsg)), false);
        }
        else
        {
            std::wstring text;
            // A failed format is logged in place of the message: "{} {}" with one argument gives
            // "Unable to format string '{} {}' for 1 args". The nested call goes no deeper,
            // because its own format matches its two arguments, but it still has to pass this
            // node's level test for LogError.
            if (detail::FormatNarrow(text, pMsg, args...))
                m_impl->PutText(tag, std::move(text), false);
            else
                Add(LegacyTags::Instance().LogError, "Unable to format string '{}' for {} args", pMsg,
                    sizeof...(Args));
        }
    }

    template <class... Args>
    void Log::Add(const Tag& tag, const wchar_t* pMsg, const Args&... args)
    {
        if (pMsg == nullptr) NullMessage();
        AssertAlive();
        if (!m_impl->Active(tag.Level())) return;
        if constexpr (sizeof...(Args) == 0)
        {
            m_impl->PutText(tag, std::wstring(pMsg), false);
        }
        else
        {
            std::wstring text;
            // FormatWide accepts narrow string arguments too, so wide and narrow text can be mixed
            // in one call. On failure pMsg is passed on as an argument, not as the format, so its
            // braces are not parsed a second time.
            if (detail::FormatWide(text, pMsg, args...))
                m_impl->PutText(tag, std::move(text), false);
            else
                Add(LegacyTags::Instance().LogError, L"Unable to format string '{}' for {} args", pMsg,
                    sizeof...(Args));
        }
    }

    // The process's log root, created on first use.
    LogRoot& GetLogRoot();
    // The root node "R".
    Log& GetRootLog();
}
