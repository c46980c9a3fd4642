/*
 * Builds firmware tables byte by byte and checks what GetSystemInfo and SmBiosInfoText make of
 * them. Structure lays out one record, Table joins records behind an 8-byte header, and FakeSource
 * serves the result as a size query followed by a fetch. Several broken tables are made by
 * patching or cutting a well-formed one, so the offsets used there depend on the layout these two
 * builders produce. The sysfs test feeds the same records from files, then reads the machine it
 * runs on.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "ESS/Exceptions.h"
#include "WinEmu/Smbios.h"
#include "Support/TempDir.h"
#include "Utils/StringUtils.h"

namespace
{
    using namespace Win32;
    using Bytes = std::vector<std::uint8_t>;

    // A structure: formatted area of `len` bytes (type, len, handle, then `fields`), then strings.
    Bytes Structure(std::uint8_t type, std::uint8_t len, const Bytes& fields, const std::vector<std::string>& strings)
    {
        // The last two bytes are the handle, so the header takes four bytes and `fields` starts at
        // offset 4.
        Bytes b{type, len, 0x00, 0x01};
        b.insert(b.end(), fields.begin(), fields.end());
        // Pads or cuts to exactly `len`: length 27 with four fields gains 19 zeros, while length 3
        // drops a handle byte and gives the bad-header case.
        b.resize(len, 0);
        for (const std::string& s : strings)
        {
            b.insert(b.end(), s.begin(), s.end());
            b.push_back(0);
        }
        // A string set ends in two zeros. The last string's terminator is the first of them;
        // without strings it has to be added here.
        if (strings.empty()) b.push_back(0);
        b.push_back(0);
        return b;
    }

    Bytes Table(const std::vector<Bytes>& structures)
    {
        Bytes body;
        for (const Bytes& s : structures) body.insert(body.end(), s.begin(), s.end());
        const auto n = static_cast<std::uint32_t>(body.size());
        // Bytes 4 to 7 hold the body length, lowest byte first; for c_sysInfo alone that is 30, 0,
        // 0, 0.
        Bytes t{0, 3, 2, 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
        t.insert(t.end(), body.begin(), body.end());
        return t;
    }

    // The fields are 1-based string numbers. Size: 8 formatted bytes, 21 for the strings with
    // their zeros, 1 final zero, 30 in all.
    const Bytes c_sysInfo = Structure(1, 8, {1, 2, 3, 4}, {"Acme", "Box 9", "1.0", "SN-42"});

    class FakeSource : public ISmbiosTableSource
    {
    public:
        // A non-zero sizeError makes every call fail with that errno. shortBy makes the fetch
        // deliver fewer bytes than the size query announced; it must not exceed the data size, as
        // the subtraction is unsigned.
        explicit FakeSource(Bytes data, int sizeError = 0, std::uint32_t shortBy = 0)
            : m_data(std::move(data)), m_sizeError(sizeError), m_shortBy(shortBy) {}

        std::uint32_t GetTable(void* buffer, std::uint32_t size) override
        {
            if (m_sizeError != 0)
            {
                errno = m_sizeError;
                return 0;
            }
            const auto n = static_cast<std::uint32_t>(m_data.size());
            if (buffer == nullptr) return n;
            if (size < n) return 0;
            std::memcpy(buffer, m_data.data(), n - m_shortBy);
            return n - m_shortBy;
        }

    private:
        Bytes m_data;
        int m_sizeError;
        std::uint32_t m_shortBy;
    };

    // Returns a marker when nothing is thrown, so a case that wrongly succeeds shows up as a text
    // mismatch.
    std::string ErrorOf(ISmbiosTableSource& src)
    {
        try
        {
            GetSystemInfo(src);
        }
        catch (const ESS::Exception& e)
        {
            return Utils::UnicodeToUtf8(e.Message());
        }
        return "<no error>";
    }

    TEST(SmbiosTest, RecordFromTable)
    {
        // Other types before type 1, with and without strings; the first type-1 structure wins.
        FakeSource src(Table({Structure(0, 0x18, {1, 2}, {"BIOS vendor", "v2"}), Structure(3, 5, {}, {}), c_sysInfo,
                              Structure(1, 8, {1, 1, 1, 1}, {"Second"})}));
        const SystemInfo i = GetSystemInfo(src);
        EXPECT_EQ("Acme", i.manufacturer);
        EXPECT_EQ("Box 9", i.product);
        EXPECT_EQ("1.0", i.version);
        EXPECT_EQ("SN-42", i.serial);
        EXPECT_EQ("manufacturer 'Acme'; product 'Box 9'; ver 1.0; serial SN-42", SmBiosInfoText(src));

        // Manufacturer is string number 4, hence "d". The length of 27 also shows that strings are
        // looked for after the stated length, not after a fixed 8 bytes.
        FakeSource reordered(Table({Structure(1, 27, {4, 3, 2, 1}, {"a", "b", "c", "d"})}));
        EXPECT_EQ("d", GetSystemInfo(reordered).manufacturer);
    }

    TEST(SmbiosTest, ErrorTexts)
    {
        Bytes noEnd = Table({Structure(2, 4, {}, {"x"})});
        noEnd.pop_back();   // the string set loses its final zero
        Bytes sysNoEnd = Table({c_sysInfo});
        // Drops the final zero and the terminator of "SN-42". The length byte is then lowered from
        // 30 to 28 to agree with the shorter body.
        sysNoEnd.resize(sysNoEnd.size() - 2);
        sysNoEnd[4] = static_cast<std::uint8_t>(sysNoEnd.size() - 8);
        Bytes areaPastEnd = Table({Structure(2, 4, {}, {})});
        // Offset 9 is the structure's length byte (8 of table header, then the type). It now
        // claims 64 bytes where 6 exist.
        areaPastEnd[9] = 0x40;

        struct Case { const char* name; Bytes table; const char* error; };
        const std::vector<Case> cases = {
            {"header length 3", Table({Structure(2, 3, {}, {}), c_sysInfo}), "invalid structure header"},
            {"type 1 of length 7", Table({Structure(1, 7, {1, 1, 1}, {"a"})}), "invalid structure"},
            {"no double zero", noEnd, "unexpected end of data"},
            {"formatted area past the end", areaPastEnd, "unexpected end of data"},
            {"strings of type 1 cut", sysNoEnd, "unexpected end of data"},
            {"no type 1", Table({Structure(2, 4, {}, {"x"})}), "System information not found"},
            {"empty table", Table({}), "System information not found"},
            {"serial is string 0", Table({Structure(1, 8, {1, 1, 1, 0}, {"a"})}),
             "invalid string index 0 in System information structure"},
            {"index past the strings", Table({Structure(1, 8, {1, 2, 3, 3}, {"a", "b"})}),
             "invalid string index 3 in System information structure"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            FakeSource src(c.table);
            EXPECT_EQ(c.error, ErrorOf(src));
        }

        FakeSource denied({}, EACCES);
        EXPECT_EQ("get size failed, error #13", ErrorOf(denied));
        FakeSource changed(Table({c_sysInfo}), 0, 1);
        EXPECT_EQ("get data failed", ErrorOf(changed));
    }

    TEST(SmbiosTest, EntryLineCarriesTheErrorText)
    {
        FakeSource denied({}, EACCES);
        const std::string line = SmBiosInfoText(denied);
        EXPECT_NE(std::string::npos, line.find("get size failed, error #13")) << line;
    }

    TEST(SmbiosTest, SysfsTables)
    {
        TestSupport::TempDir dir;
        const Bytes t = Table({c_sysInfo});
        // The DMI file holds bare structures, so the 8-byte table header is left out.
        const Bytes body(t.begin() + 8, t.end());
        std::ofstream((dir.Path() / "DMI").string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
        const char ep[] = "_SM3_\x18\x18\x03\x02\x01";
        // sizeof counts the literal's closing zero, which must not reach the file. The temporary
        // stream closes at the end of the statement, before the source reads it.
        std::ofstream((dir.Path() / "smbios_entry_point").string(), std::ios::binary).write(ep, sizeof ep - 1);
        SysfsSmbiosSource src(dir.Path().string());
        EXPECT_EQ("Acme", GetSystemInfo(src).manufacturer);

        SysfsSmbiosSource missing((dir.Path() / "none").string());
        EXPECT_EQ("get size failed, error #2", ErrorOf(missing));

        // This machine: a record, or the error text when the tables are not readable.
        SysfsSmbiosSource real;
        EXPECT_FALSE(SmBiosInfoText(real).empty());
    }
}
