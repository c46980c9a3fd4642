/*
 * Implements the log tree: the handles that callers own, the shared nodes behind them, and the
 * streams that build one record piece by piece. A child node holds its parent by shared_ptr while
 * the parent lists its children by raw pointer, so a node lives until its handles and children are
 * gone. Text goes through PutText into a LogRecord and on to the root. Building, removing and
 * re-levelling nodes happens under the root's mutex, which the same thread takes again in nested
 * calls, so it must be recursive.
 */
#include "CvLogV2/CvLogNodeV2.h"

#include <mutex>

#include <fmt/format.h>

#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/CvLogStreamV2.h"
#include "Utils/DebugLogFile.h"
#include "Utils/DelayInit.h"
#include "Utils/IntToString.h"
#include "Utils/StringUtils.h"

namespace CvLogV2
{
    namespace detail
    {
        std::wstring WidenLocale(const char* p, std::size_t size)
        {
            std::wstring res;
            res.resize(size);
            for (std::size_t i = 0; i < size; ++i)
            {
                unsigned char c = static_cast<unsigned char>(p[i]);
                // One byte from 0x80 up drops the partial result and converts the whole string by
                // the locale, since a character may span several bytes.
                if (c >= 0x80) return Utils::LocaleStringToUnicode(std::string(p, size));
                res[i] = static_cast<wchar_t>(c);
            }
            return res;
        }
    }

    // ---- root accessors ----

    namespace
    {
        struct RootHolder
        {
            LogRoot* root;
            std::shared_ptr<Log> debugLog;
        };

        RootHolder* CreateRoot()
        {
            LegacyTags::Instance();
            auto* holder = new RootHolder{new LogRoot, nullptr};
            // Uses holder->root directly: GetRootLog() here would enter Holder() again while its
            // static is still being initialised.
            holder->debugLog = std::make_shared<Log>(holder->root->RootLog(), "UtilsDebugLog");
            // From now on debug-log texts go into the tree instead of the debug-log file.
            std::shared_ptr<Log> debugLog = holder->debugLog;
            Utils::DebugLogFile::SetRedirect(
                [debugLog](const std::wstring& text) { debugLog->Add(LegacyTags::Instance().Info, text.c_str()); });
            return holder;
        }

        RootHolder& Holder()
        {
            // Only the pointer is static, so no destructor of the holder runs at program exit, and
            // code that logs late still finds the root.
            static RootHolder* p = CreateRoot();
            return *p;
        }

        // The log root is created by a delayed initialiser at order -10.
        const Utils::DelayInit g_rootInit([] { GetLogRoot(); }, -10);
    }

    LogRoot& GetLogRoot()
    {
        return *Holder().root;
    }

    Log& GetRootLog()
    {
        return GetLogRoot().RootLog();
    }

    // ---- Log (handle) ----

    Log::Log(LogRoot& root, const std::string& name)
    {
        m_impl = std::make_shared<Impl>(root, nullptr, name, CtorMode::Unique, ChildrenDetach::Report, this);
    }

    Log::Log(const Log& parent, const std::string& name, CtorMode mode, ChildrenDetach detach)
    {
        parent.AssertAlive();
        LogRoot& root = parent.m_impl->Root();
        std::lock_guard lock(root.GetMutex());
        m_impl = std::make_shared<Impl>(root, parent.m_impl, name, mode, detach, this);
    }

    Log::~Log()
    {
        AssertAlive();
        {
            std::lock_guard lock(m_impl->Root().GetMutex());
            // Besides this handle, each child and each other copy of the pointer counts, so
            // counter - 1 is what will be left.
            long counter = m_impl.use_count();
            ESS_ASSERT(counter >= 1);
            m_impl->HandleDestruction(counter - 1);
            m_alive = 0;
        }
        // If this was the last reference, ~Impl runs here and takes the mutex itself.
        m_impl.reset();
    }

    void Log::DeadHandle() const
    {
        ESS_HALT(fmt::format("Log node({}) is dead", static_cast<const void*>(this)));
    }

    void Log::NullMessage()
    {
        ESS_HALT("pMsg != nullptr");
    }

    void Log::Put(const char* pData, const Tag& tag)
    {
        ESS_ASSERT(pData != 0);
        Add(tag, pData);
    }

    void Log::PutText(const Tag& tag, std::wstring text, bool check)
    {
        m_impl->PutText(tag, std::move(text), check);
    }

    const std::string& Log::FullName() const
    {
        AssertAlive();
        return m_impl->FullName();
    }

    void Log::SetLevel(std::uint32_t mask, bool recursive)
    {
        AssertAlive();
        std::lock_guard lock(m_impl->Root().GetMutex());
        // Written first, so this record still falls under the old mask.
        m_impl->Own(LegacyTags::Instance().LogInfo, "Set level '{}'{}", LevelMaskToText(mask),
                    recursive ? " recursive" : "");
        m_impl->SetLevel(mask, recursive, false);
    }

    bool Log::SetLevel(std::uint32_t mask, bool recursive, bool fromConfig)
    {
        std::lock_guard lock(m_impl->Root().GetMutex());
        return m_impl->SetLevel(mask, recursive, fromConfig);
    }

    Stream Log::MakeStream(const Tag& tag)
    {
        AssertAlive();
        // An inactive level gives a stream without a body, so each << skips its text and nothing
        // is written at the end.
        if (!m_impl->Active(tag.Level())) return Stream();
        Impl* pNode = m_impl.get();
        // The stream keeps a raw pointer and a count, not shared ownership. ~Impl asserts that the
        // count is zero, so a stream must be gone before its node is.
        pNode->AddSafeRef();
        struct Ref
        {
            Impl* p;
            std::int16_t level;
            const char* name;
            bool keepWhole;
            Ref(Impl* node, std::int16_t l, const char* n, bool k) : p(node), level(l), name(n), keepWhole(k) {}
            // A copy would release the same reference twice. The shared_ptr around Ref lets
            // std::function copy the lambda while the release happens once.
            Ref(const Ref&) = delete;
            ~Ref() { p->ReleaseSafeRef(); }
        };
        auto ref = std::make_shared<Ref>(pNode, tag.Level(), tag.Name(m_impl->Root().GetMutex()), tag.KeepWhole());
        return Stream(std::make_shared<Stream::Body>([ref](const std::wstring& text) {
            ESS_ASSERT(ref->p != nullptr);
            // The level was tested when the stream was made and is not tested again, so a later
            // SetLevel does not drop text already under way.
            ref->p->PutText(ref->level, ref->name, ref->keepWhole, text);
        }));
    }

    // ---- Log::Impl (node) ----

    Log::Impl::Impl(LogRoot& root, const std::shared_ptr<Impl>& parent, const std::string& name, CtorMode mode,
                    ChildrenDetach detach, const void* handle)
        : m_root(root), m_detach(detach)
    {
        std::lock_guard lock(m_root.GetMutex());
        LevelSrc src = Init(parent, name, mode);
        ESS_ASSERT(m_path != nullptr);
        ESS_ASSERT(m_parent.get() == parent.get());
        Own(LegacyTags::Instance().LogInfo, "ctor({}), lev '{}' {}", handle, LevelMaskToText(Mask()),
            src == FromConfig ? "from config" : "inherited");
    }

    Log::Impl::LevelSrc Log::Impl::Init(const std::shared_ptr<Impl>& parent, const std::string& name, CtorMode mode)
    {
        ESS_ASSERT((mode == CtorMode::Unique) || (mode == CtorMode::Generator));
        m_parent = parent;
        std::string finalName = name;
        if (parent)
            finalName = parent->AddChild(this, name, mode == CtorMode::Generator);
        else
            ESS_ASSERT(mode == CtorMode::Unique);
        // The order is fixed: the parent may alter the name, the path needs the final name, and
        // SetLevel looks up the configuration by path.
        m_path = std::make_shared<Path>(parent ? parent->m_path : nullptr, finalName);
        // The root starts with all 32 bits set, a child with its parent's mask; a configured level
        // replaces either.
        std::uint32_t mask = parent ? parent->Mask() : 0xFFFFFFFFu;
        return SetLevel(mask, false, true) ? FromConfig : Inherited;
    }

    Log::Impl::~Impl()
    {
        std::lock_guard lock(m_root.GetMutex());
        if (!m_children.empty())
            ESS_HALT(fmt::format("Node '{}' dtor -- there is {} children", FullName(), m_children.size()));
        Own(LegacyTags::Instance().LogInfo, "dtor");
        if (m_parent)
        {
            // Unlink before letting go of the parent. If this was the last reference, the parent's
            // destructor runs inside the reset and would halt on a child still in its list.
            m_parent->RemoveChild(this);
            m_parent.reset();
        }
        ESS_ASSERT(m_safeRefs.load() == 0);
    }

    void Log::Impl::LevelBelowOne()
    {
        ESS_HALT("level > 0");
    }

    std::string Log::Impl::AddChild(Impl* pC, const std::string& name, bool generate)
    {
        ESS_ASSERT(pC != 0);
        std::string finalName = VerifyAndMakeName(name, generate);
        ESS_ASSERT(!HasChild(finalName));
        m_children.push_back(pC);
        return finalName;
    }

    bool Log::Impl::HasChild(const std::string& name) const
    {
        ESS_ASSERT(!name.empty());
        for (const Impl* p : m_children)
            if (p->m_path && p->m_path->Name() == name) return true;
        return false;
    }

    void Log::Impl::RemoveChild(Impl* pC)
    {
        ESS_ASSERT(pC != 0);
        for (auto it = m_children.begin(); it != m_children.end(); ++it)
        {
            if (*it == pC)
            {
                m_children.erase(it);
                return;
            }
        }
        ESS_HALT(fmt::format("For node '{}' can't remove child '{}'", FullName(), pC->FullName()));
    }

    std::string Log::Impl::VerifyAndMakeName(const std::string& origName, bool generate)
    {
        std::string base = origName.empty() ? "log" : origName;
        bool conflict = false;
        if (!generate)
        {
            ESS_ASSERT(!origName.empty());
            if (!HasChild(origName)) return origName;
            base += "_err";
            conflict = true;
        }
        std::string candidate;
        do
        {
            // The counter is shared by all base names of this node. At 3, a generated "Bench"
            // becomes "Bench-3", and a second unique "net" then becomes "net_err-4"; an empty
            // generated name uses "log". The loop passes over names already taken.
            candidate = fmt::format("{}-{}", base, m_genCounter);
            ++m_genCounter;
        } while (HasChild(candidate));
        if (conflict)
            Own(LegacyTags::Instance().LogError, "Unique name '{}' conflict, use '{}' instead", origName, candidate);
        return candidate;
    }

    bool Log::Impl::SetLevel(std::uint32_t mask, bool recursive, bool fromConfig)
    {
        bool found = false;
        if (fromConfig)
        {
            if (auto configured = m_root.FindConfiguredLevel(*m_path))
            {
                mask = *configured;
                found = true;
            }
        }
        m_mask.store(mask, std::memory_order_relaxed);
        // Children get the mask as it stands after the lookup, so a configured level spreads to
        // descendants that have none of their own.
        if (recursive)
            for (Impl* p : m_children) p->SetLevel(mask, true, fromConfig);
        return found;
    }

    void Log::Impl::HandleDestruction(long remaining)
    {
        if (remaining <= 0) return;
        long children = static_cast<long>(m_children.size());
        // Each child accounts for one remaining reference. With 2 children and 2 remaining,
        // nothing but the children holds the node, which counts as detached under Report; with 3
        // remaining, one copy is left and the text is plain information.
        bool detached = children > 0 && children >= remaining && m_detach == ChildrenDetach::Report;
        const Tag& tag = detached ? LegacyTags::Instance().Error : LegacyTags::Instance().LogInfo;
        std::string text = fmt::format("dtor: {} copy remains + {}", remaining - children, ChildrenText(detached));
        if (Active(tag.Level())) PutText(tag, detail::WidenLocale(text), false);
        if (detached && m_root.DebugMode())
            ESS_HALT(fmt::format("CvLog detached children, node {}; {}", FullName(), text));
    }

    void Log::Impl::DumpTree(std::vector<std::string>& lines, int depth) const
    {
        std::string label = std::string(static_cast<std::size_t>(depth) * 4, ' ') + m_path->Name();
        // Names are indented by 4 spaces per level and padded to 20, so the equals signs line up
        // until a label grows longer.
        lines.push_back(fmt::format("{:<20} = {}", label, LevelMaskToText(Mask())));
        for (const Impl* p : m_children) p->DumpTree(lines, depth + 1);
    }

    std::string Log::Impl::ChildrenText(bool full) const
    {
        if (m_children.empty()) return "no children";
        if (full)
        {
            std::vector<std::string> lines;
            DumpTree(lines, 0);
            std::string dump;
            for (std::size_t i = 0; i < lines.size(); ++i) dump += (i ? "\n" : "") + lines[i];
            return fmt::format("{} children\n{}", m_children.size(), dump);
        }
        std::string names;
        for (std::size_t i = 0; i < m_children.size() && i < 2; ++i)
            names += (i ? "\n" : "") + m_children[i]->m_path->Name();
        return fmt::format("{} children\n{}{}", m_children.size(), names, m_children.size() >= 3 ? "\n..." : "");
    }

    void Log::Impl::PutText(const Tag& tag, std::wstring text, bool check)
    {
        if (check && !Active(tag.Level())) return;
        PutText(tag.Level(), tag.Name(m_root.GetMutex()), tag.KeepWhole(), std::move(text));
    }

    void Log::Impl::PutText(std::int16_t level, const char* tagName, bool keepWhole, std::wstring text)
    {
        // No level test here: callers have done it or chosen to skip it.
        LogRecord rec(m_root, level, tagName, keepWhole, FullName(), std::move(text));
        m_root.PutRecord(rec);
    }

    // ---- Stream ----

    Stream::Body::Body(std::function<void(const std::wstring&)> fn) : write(std::move(fn))
    {
        ESS_ASSERT(write);
    }

    Stream::~Stream()
    {
        // Copies of a stream share one body, and just the last one writes it, so a chain of <<
        // ends as one record. The local keeps the body alive during the call.
        if (m_body && m_body.use_count() == 1)
        {
            std::shared_ptr<Body> body = std::move(m_body);
            body->write(body->text.str());
        }
    }

    Stream& Stream::operator<<(const char* p)
    {
        ESS_ASSERT(p != 0);
        // Narrow text is widened piece by piece, so a multibyte character must not be split
        // between two calls.
        if (m_body) m_body->text << detail::WidenLocale(p, std::char_traits<char>::length(p));
        return *this;
    }

    Stream& Stream::operator<<(const std::string& s)
    {
        if (m_body) m_body->text << detail::WidenLocale(s);
        return *this;
    }

    Stream& Stream::operator<<(const wchar_t* p)
    {
        ESS_ASSERT(p != 0);
        if (m_body) m_body->text << p;
        return *this;
    }

    Stream& Stream::operator<<(const std::wstring& s)
    {
        if (m_body) m_body->text << s;
        return *this;
    }
}
