/*
 * Serves registry-style reads from a table in memory. The process's table is filled once from
 * facts about the operating system; RegKey::Open looks a key up by root and path and keeps a
 * pointer into the table, and String turns one of its values into text. Writing and lookup fold
 * paths and names through the same helpers, and must go on doing so or stored entries would no
 * longer be found. A RegKey holds its table by reference, so the table has to outlive it.
 */
#include "WinEmu/RegKey.h"

#include <cstdlib>

#include "ESS/Assert.h"
#include "WinEmu/OsVersion.h"
#include "Utils/StringUtils.h"

namespace Win32
{
    namespace
    {
        // The registry reads values into a buffer of this many bytes (UTF-16, with the null).
        constexpr std::size_t c_valueBufferBytes = 2048;
        constexpr std::size_t c_expandBufferChars = 1024;

        // Brings a path to the form used as map key: "/Software/Foo/" becomes "SOFTWARE\FOO". A
        // path of separators alone becomes empty, which Open takes as the root; doubled separators
        // inside a path are kept.
        std::wstring NormalisedPath(const std::wstring& path)
        {
            std::wstring s = Utils::ToUpper(path);
            for (wchar_t& c : s)
                if (c == L'/') c = L'\\';
            while (!s.empty() && s.back() == L'\\') s.pop_back();
            while (!s.empty() && s.front() == L'\\') s.erase(0, 1);
            return s;
        }

        // wchar_t has 32 bits on Linux, so a character above 0xFFFF is one element here but a
        // surrogate pair in UTF-16: "a" followed by U+1F600 counts 3.
        std::size_t Utf16Units(const std::wstring& s)
        {
            std::size_t n = 0;
            for (wchar_t c : s) n += (static_cast<std::uint32_t>(c) > 0xFFFF) ? 2 : 1;
            return n;
        }

        // %NAME% replaced by the environment variable; unknown names stay as written.
        std::wstring ExpandEnvironment(const std::wstring& text)
        {
            std::wstring out;
            std::size_t i = 0;
            while (i < text.size())
            {
                const std::size_t open = text.find(L'%', i);
                // A percent sign without a partner is copied with the rest of the text.
                if (open == std::wstring::npos) { out += text.substr(i); break; }
                const std::size_t close = text.find(L'%', open + 1);
                if (close == std::wstring::npos) { out += text.substr(i); break; }
                out += text.substr(i, open - i);
                const std::wstring name = text.substr(open + 1, close - open - 1);
                // "%%" has an empty name and stays as written. The environment lookup heeds letter
                // case, unlike the lookup of keys and values.
                const char* v = name.empty() ? nullptr : std::getenv(Utils::UnicodeToUtf8(name).c_str());
                if (v != nullptr)
                    out += Utils::Utf8ToUnicode(v);
                else
                    out += text.substr(open, close - open + 1);
                // Both percent signs are used up even for an unknown name: with A unset, "%A%B%"
                // stays whole even if B is set. Inserted text is not searched again.
                i = close + 1;
            }
            return out;
        }

        RegistryTable BuildProcessTable()
        {
            RegistryTable t;
            const Platform::LinuxOsFacts facts = Platform::ReadLinuxOsFacts();
            const std::wstring env = L"System\\CurrentControlSet\\Control\\Session Manager\\Environment";
            t.SetString(c_hkeyLocalMachine, env, L"PROCESSOR_ARCHITECTURE",
                        Platform::ArchitectureRegistryText(facts.machine));
            const std::wstring cur = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
            t.SetString(c_hkeyLocalMachine, cur, L"ProductName", facts.prettyName);
            t.SetString(c_hkeyLocalMachine, cur, L"CurrentBuildNumber", std::to_wstring(facts.build));
            t.SetString(c_hkeyLocalMachine, cur, L"ReleaseId", facts.kernelRelease);
            return t;
        }
    }

    bool IsPredefinedKey(HKEY key)
    {
        // The first group is a closed range, 0x80000000 to 0x80000007; the two text roots lie
        // outside it and are compared singly.
        return (key >= c_hkeyClassesRoot && key <= c_hkeyCurrentUserLocalSettings) ||
               key == c_hkeyPerformanceText || key == c_hkeyPerformanceNlsText;
    }

    RegistryTable::Key& RegistryTable::Make(HKEY root, const std::wstring& subKey)
    {
        // Creates the key if it is missing, but not its parents: after a write to "A\B" alone,
        // Find for "A" gives null.
        return m_keys[{root, NormalisedPath(subKey)}];
    }

    void RegistryTable::SetString(HKEY root, const std::wstring& subKey, const std::wstring& name,
                                  const std::wstring& text, std::uint32_t type)
    {
        Value v;
        v.type = type;
        v.text = text;
        Make(root, subKey).values[Utils::ToUpper(name)] = v;
    }

    void RegistryTable::SetNumber(HKEY root, const std::wstring& subKey, const std::wstring& name,
                                  std::uint64_t number, std::uint32_t type)
    {
        Value v;
        v.type = type;
        // A DWORD keeps the low 32 bits: 0x100000001 is stored as 1.
        v.number = (type == c_regDword) ? static_cast<std::uint32_t>(number) : number;
        Make(root, subKey).values[Utils::ToUpper(name)] = v;
    }

    const RegistryTable::Key* RegistryTable::Find(HKEY root, const std::wstring& subKey) const
    {
        // Entries of a std::map do not move, so the returned pointer stays good when other keys
        // are added.
        auto it = m_keys.find({root, NormalisedPath(subKey)});
        return it == m_keys.end() ? nullptr : &it->second;
    }

    const RegistryTable& RegistryTable::Process()
    {
        // The language runs this initialisation once even if several threads arrive together;
        // afterwards the table is const and merely read.
        static const RegistryTable table = BuildProcessTable();
        return table;
    }

    bool RegKey::Open(HKEY root, const std::wstring& subKey, bool readOnly, int view)
    {
        (void)view;   // one table serves every view
        // Closing first means that a failed Open leaves the object invalid instead of still on its
        // former key.
        Close();
        if (!readOnly || !IsPredefinedKey(root)) return false;
        if (NormalisedPath(subKey).empty())
        {
            // A root opens even when the table stores nothing directly under it. m_key is null
            // then, and String answers with empty text.
            m_h = root;
            m_isRoot = true;
            m_key = m_table.Find(root, subKey);
            return true;
        }
        const RegistryTable::Key* key = m_table.Find(root, subKey);
        if (key == nullptr) return false;
        m_key = key;
        // The address of the entry serves as the handle; it is never 0, which is what Valid tests.
        m_h = reinterpret_cast<HKEY>(key);
        return true;
    }

    void RegKey::Close()
    {
        // Predefined roots are only forgotten; an opened key holds nothing to release here.
        m_h = 0;
        m_key = nullptr;
        m_isRoot = false;
    }

    std::wstring RegKey::String(const std::wstring& valueName) const
    {
        ESS_ASSERT(Valid() && "Invalid key");
        if (m_key == nullptr) return std::wstring();
        auto it = m_key->values.find(Utils::ToUpper(valueName));
        if (it == m_key->values.end()) return std::wstring();
        const RegistryTable::Value& v = it->second;
        switch (v.type)
        {
        case c_regDword: return std::to_wstring(static_cast<std::uint32_t>(v.number));
        case c_regQword: return std::to_wstring(v.number);
        default: break;
        }
        // The limit counts UTF-16 bytes with the null: 1023 units take (1023 + 1) * 2 = 2048 bytes
        // and pass, 1024 units give empty text.
        if ((Utf16Units(v.text) + 1) * 2 > c_valueBufferBytes) return std::wstring();
        // Like a read into a zeroed buffer: the text ends at its first null character.
        std::wstring text = v.text.substr(0, v.text.find(L'\0'));
        if (v.type == c_regExpandSz)
        {
            const std::wstring expanded = ExpandEnvironment(text);
            // The expansion may take 1024 - 2 = 1022 characters with its null, so 1021 of text; a
            // longer one is dropped and the unexpanded text is returned.
            const std::size_t withNull = expanded.size() + 1;
            if (withNull >= 1 && withNull <= c_expandBufferChars - 2) return expanded;
        }
        return text;
    }
}
