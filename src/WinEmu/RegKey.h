#pragma once

// The registry on Linux: a read-only, in-process table of the keys and values the system
// reads, filled once from uname and /etc/os-release. Keys and value names compare without
// regard to letter case, as the registry's do.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Win32
{
    // Stands for a registry key handle: a root key or an opened key of a RegistryTable.
    using HKEY = std::uintptr_t;

    inline constexpr HKEY c_hkeyClassesRoot = 0x80000000u;
    inline constexpr HKEY c_hkeyCurrentUser = 0x80000001u;
    inline constexpr HKEY c_hkeyLocalMachine = 0x80000002u;
    inline constexpr HKEY c_hkeyUsers = 0x80000003u;
    inline constexpr HKEY c_hkeyPerformanceData = 0x80000004u;
    inline constexpr HKEY c_hkeyCurrentConfig = 0x80000005u;
    inline constexpr HKEY c_hkeyDynData = 0x80000006u;
    inline constexpr HKEY c_hkeyCurrentUserLocalSettings = 0x80000007u;
    inline constexpr HKEY c_hkeyPerformanceText = 0x80000050u;
    inline constexpr HKEY c_hkeyPerformanceNlsText = 0x80000060u;

    // Value types.
    inline constexpr std::uint32_t c_regSz = 1;
    inline constexpr std::uint32_t c_regExpandSz = 2;
    inline constexpr std::uint32_t c_regBinary = 3;
    inline constexpr std::uint32_t c_regDword = 4;
    inline constexpr std::uint32_t c_regQword = 11;

    // Registry views of Open.
    inline constexpr int c_regViewDefault = 0;
    inline constexpr int c_regView32 = 1;
    inline constexpr int c_regView64 = 2;

    bool IsPredefinedKey(HKEY key);

    // Stands for the registry: a read-only table filled from uname and /etc/os-release.
    class RegistryTable
    {
    public:
        struct Value
        {
            std::uint32_t type = c_regSz;
            std::wstring text;          // c_regSz, c_regExpandSz
            std::uint64_t number = 0;   // c_regDword, c_regQword
        };

        struct Key
        {
            std::map<std::wstring, Value> values;   // by upper-cased name
        };

        void SetString(HKEY root, const std::wstring& subKey, const std::wstring& name, const std::wstring& text,
                       std::uint32_t type = c_regSz);
        void SetNumber(HKEY root, const std::wstring& subKey, const std::wstring& name, std::uint64_t number,
                       std::uint32_t type = c_regDword);

        // Null when the key does not exist.
        const Key* Find(HKEY root, const std::wstring& subKey) const;

        // The process's table; built on first use.
        static const RegistryTable& Process();

    private:
        Key& Make(HKEY root, const std::wstring& subKey);

        std::map<std::pair<HKEY, std::wstring>, Key> m_keys;   // by root and upper-cased path
    };

    // Stands for an opened registry key (RegOpenKeyEx/RegQueryValueEx) over RegistryTable.
    class RegKey
    {
    public:
        // Keys are opened in the process's table unless another one is given.
        explicit RegKey(const RegistryTable& table = RegistryTable::Process()) : m_table(table) {}
        virtual ~RegKey() { Close(); }
        RegKey(const RegKey&) = delete;
        RegKey& operator=(const RegKey&) = delete;

        // Opens root\subKey; an empty sub-key opens the root itself. The table is read-only,
        // so opening for writing fails. The view matters only to a 32-bit process on a
        // 64-bit system and selects the same table here.
        virtual bool Open(HKEY root, const std::wstring& subKey, bool readOnly, int view);
        void Close();
        bool Valid() const { return m_h != 0; }

        // The value as text: strings as stored (expandable ones with environment variables
        // expanded), numbers in decimal; empty for a missing value or one larger than 2048 bytes.
        std::wstring String(const std::wstring& valueName) const;

    private:
        const RegistryTable& m_table;
        HKEY m_h = 0;
        const RegistryTable::Key* m_key = nullptr;
        bool m_isRoot = false;
    };
}
