/*
 * Reads an SMBIOS table from a source, walks its structures and extracts the four strings of the
 * System Information record. GetSystemInfo drives the work: the Smbios constructor fetches the
 * table, Find locates the record, SplitStrings collects its strings, and the record's index bytes
 * choose among them. SysfsSmbiosSource supplies the table by putting a header it builds itself in
 * front of the sysfs data. Errors travel as exceptions up to SmBiosInfoText, which turns them into
 * text.
 */
#include "WinEmu/Smbios.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "ESS/ExceptionInfo.h"
#include "Utils/AppEntry.h"
#include "Utils/StringUtils.h"

namespace Win32
{
    namespace
    {
        // Both sides rely on this size: GetTable writes a header this long and Smbios starts its
        // walk behind it.
        constexpr std::size_t c_headerSize = 8;
        constexpr std::uint8_t c_typeSystemInformation = 1;

        // The location is a parameter so that the exception carries the place of the failed check,
        // not this helper.
        [[noreturn]] void Fail(const std::string& text, const ESS::CppLocation& where)
        {
            ::ESS::RaiseException<ESS::Exception>(where, Utils::Utf8ToUnicode(text), nullptr);
        }

        // Reads until read() returns 0 instead of asking for the size first. On false, errno holds
        // the reason and out may hold part of the file.
        bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out)
        {
            out.clear();
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd == -1) return false;
            std::uint8_t buf[4096];
            for (;;)
            {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n == 0) break;
                if (n < 0)
                {
                    if (errno == EINTR) continue;
                    const int e = errno;
                    ::close(fd);
                    // close() may change errno, so the read error is put back for the caller.
                    errno = e;
                    return false;
                }
                out.insert(out.end(), buf, buf + n);
                // Keeps header plus table within 0x7FFFFFFF bytes, so the 32-bit sum in GetTable
                // cannot wrap.
                if (out.size() > 0x7FFFFFFFu - c_headerSize)
                {
                    ::close(fd);
                    errno = EFBIG;
                    return false;
                }
            }
            ::close(fd);
            return true;
        }

        // Owns the table; never reads outside it.
        class Smbios
        {
        public:
            // Asks the source twice, first for the size and then for the bytes. A table whose size
            // changes in between is refused, because the second result must equal the first.
            explicit Smbios(ISmbiosTableSource& source)
            {
                const std::uint32_t size = source.GetTable(nullptr, 0);
                if (size == 0) Fail(fmt::format("get size failed, error #{}", errno), ESS_HERE);
                m_data = static_cast<std::uint8_t*>(std::malloc(size));
                if (m_data == nullptr) Fail("bad alloc", ESS_HERE);
                std::memset(m_data, 0, size);
                const std::uint32_t got = source.GetTable(m_data, size);
                if (got != size)
                {
                    // The destructor does not run when a constructor throws, so the block has to
                    // be freed here.
                    std::free(m_data);
                    m_data = nullptr;
                    Fail("get data failed", ESS_HERE);
                }
                m_size = size;
                // A table shorter than its own header, or one whose length field points past
                // the bytes delivered, ends where the delivered bytes end.
                std::uint32_t tableLen = 0;
                if (m_size >= c_headerSize)
                    tableLen = static_cast<std::uint32_t>(m_data[4]) | (static_cast<std::uint32_t>(m_data[5]) << 8) |
                               (static_cast<std::uint32_t>(m_data[6]) << 16) |
                               (static_cast<std::uint32_t>(m_data[7]) << 24);
                m_begin = std::min<std::size_t>(c_headerSize, m_size);
                // Comparing with the remaining size avoids an overflowing sum. With 108 bytes
                // delivered, a length field of 60 ends the walk at 68, and one of 500 ends it at
                // 108.
                m_end = (tableLen > m_size - m_begin) ? m_size : m_begin + tableLen;
            }
            ~Smbios() { std::free(m_data); }
            // A copy would share m_data and free it a second time.
            Smbios(const Smbios&) = delete;
            Smbios& operator=(const Smbios&) = delete;

            // The offset of the first structure of the type, or 0 when none.
            std::size_t Find(std::uint8_t type) const
            {
                // Structures start at offset 8 or later, which leaves 0 free to mean "not found".
                std::size_t pos = m_begin;
                while (pos < m_end)
                {
                    if (pos + 2 > m_end) Fail("unexpected end of data", ESS_HERE);
                    const std::uint8_t len = m_data[pos + 1];
                    // The length byte counts the 4-byte structure header too, so a smaller value
                    // is malformed.
                    if (len < 4) Fail("invalid structure header", ESS_HERE);
                    if (m_data[pos] == type)
                    {
                        // GetSystemInfo reads the four bytes at offsets 4 to 7, so a match must be
                        // at least 8 long.
                        if (len < 8) Fail("invalid structure", ESS_HERE);
                        if (pos + len > m_end) Fail("unexpected end of data", ESS_HERE);
                        return pos;
                    }
                    // The length covers only the fixed part; the strings follow it and end with
                    // two zero bytes. A structure at 8 with length 27 has its strings from 35 on,
                    // and the next structure begins right after the double zero.
                    pos += len;
                    for (;;)
                    {
                        if (pos + 1 >= m_end) Fail("unexpected end of data", ESS_HERE);
                        if (m_data[pos] == 0 && m_data[pos + 1] == 0) break;
                        ++pos;
                    }
                    pos += 2;
                }
                return 0;
            }

            // structPos must come from Find, which has checked that the fixed part lies inside the
            // table. The bytes "Acme", 0, "X1", 0, 0 give two strings.
            std::vector<std::string> SplitStrings(std::size_t structPos) const
            {
                std::vector<std::string> out;
                std::size_t pos = structPos + m_data[structPos + 1];
                for (;;)
                {
                    std::size_t start = pos;
                    while (pos < m_end && m_data[pos] != 0) ++pos;
                    if (pos >= m_end) Fail("unexpected end of data", ESS_HERE);
                    // An empty string closes the list, so a structure without strings gives an
                    // empty vector.
                    if (pos == start) break;
                    out.emplace_back(reinterpret_cast<const char*>(m_data + start), pos - start);
                    ++pos;
                }
                return out;
            }

            std::uint8_t Byte(std::size_t pos) const { return m_data[pos]; }

        private:
            std::uint8_t* m_data = nullptr;
            std::size_t m_size = 0;
            // The walk covers m_begin up to but not including m_end; both stay within m_size.
            std::size_t m_begin = 0;
            std::size_t m_end = 0;
        };

        int DoSmBiosInfo(const Utils::ArgStringList&)
        {
            SysfsSmbiosSource source;
            std::cout << "SMBIOS info: " << SmBiosInfoText(source) << std::endl;
            // The exit code is 0 even when the printed text describes a failure.
            return 0;
        }

        const Utils::AppEntry::Registrar g_smBiosInfo("SmBiosInfo", &DoSmBiosInfo, true);
    }

    std::uint32_t SysfsSmbiosSource::GetTable(void* buffer, std::uint32_t size)
    {
        // The file is read again on each call, so the size query and the copy do not share a
        // snapshot.
        std::vector<std::uint8_t> table;
        if (!ReadWholeFile(m_dir + "/DMI", table)) return 0;
        if (table.empty())
        {
            // Reading an empty file succeeds and sets no errno, so a reason is supplied here.
            errno = ENODATA;
            return 0;
        }
        const auto need = static_cast<std::uint32_t>(c_headerSize + table.size());
        if (buffer == nullptr) return need;
        if (size < need) return 0;
        std::uint8_t header[c_headerSize] = {};
        // Entry point: "_SM_" (major at 6, minor at 7) or "_SM3_" (major 7, minor 8, revision 9).
        std::vector<std::uint8_t> ep;
        // The entry point only provides version numbers. If it cannot be read or is not
        // recognised, those header bytes stay 0 and the call still succeeds.
        if (ReadWholeFile(m_dir + "/smbios_entry_point", ep))
        {
            if (ep.size() >= 10 && std::memcmp(ep.data(), "_SM3_", 5) == 0)
            {
                header[1] = ep[7];
                header[2] = ep[8];
                header[3] = ep[9];
            }
            else if (ep.size() >= 8 && std::memcmp(ep.data(), "_SM_", 4) == 0)
            {
                header[1] = ep[6];
                header[2] = ep[7];
            }
        }
        const auto len = static_cast<std::uint32_t>(table.size());
        // Little-endian, the order the Smbios constructor decodes: a length of 0x1234 is stored as
        // 34 12 00 00.
        header[4] = static_cast<std::uint8_t>(len);
        header[5] = static_cast<std::uint8_t>(len >> 8);
        header[6] = static_cast<std::uint8_t>(len >> 16);
        header[7] = static_cast<std::uint8_t>(len >> 24);
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memcpy(out, header, c_headerSize);
        std::memcpy(out + c_headerSize, table.data(), table.size());
        return need;
    }

    SystemInfo GetSystemInfo(ISmbiosTableSource& source)
    {
        Smbios smbios(source);
        const std::size_t pos = smbios.Find(c_typeSystemInformation);
        if (pos == 0) Fail("System information not found", ESS_HERE);
        const std::vector<std::string> strings = smbios.SplitStrings(pos);
        std::string* fields[4] = {};
        SystemInfo info;
        fields[0] = &info.manufacturer;
        fields[1] = &info.product;
        fields[2] = &info.version;
        fields[3] = &info.serial;
        // The bytes at offsets 4 to 7 are string numbers, in the order of fields.
        for (std::size_t i = 0; i < 4; ++i)
        {
            // Numbers count from 1: with two strings, 2 picks the second, while 0 or 3 raises. One
            // bad number fails the whole call.
            const unsigned index = smbios.Byte(pos + 4 + i);
            if (index == 0 || index > strings.size())
                Fail("invalid string index " + std::to_string(index) + " in System information structure", ESS_HERE);
            *fields[i] = strings[index - 1];
        }
        return info;
    }

    std::string SmBiosInfoText(ISmbiosTableSource& source)
    {
        try
        {
            const SystemInfo i = GetSystemInfo(source);
            return fmt::format("manufacturer '{}'; product '{}'; ver {}; serial {}", i.manufacturer, i.product,
                               i.version, i.serial);
        }
        catch (const std::exception& e)
        {
            return Utils::UnicodeToLocaleString(Utils::ExceptionInfo(e).ToString());
        }
    }
}
