#pragma once

// The machine's manufacturer, product, version and serial number from the SMBIOS table.
// On Linux the table comes from /sys/firmware/dmi/tables (readable by root only), laid out
// as the raw firmware table: an 8-byte header {method, major, minor, DMI revision,
// 32-bit little-endian length} followed by the structure table.

#include <cstdint>
#include <string>

namespace Win32
{
    // Stands for the SMBIOS system record that GetSystemFirmwareTable gives: /sys/firmware/dmi/tables.
    struct SystemInfo
    {
        std::string manufacturer;
        std::string product;
        std::string version;
        std::string serial;
    };

    // Where the raw table comes from; tests feed synthetic tables through it.
    class ISmbiosTableSource
    {
    public:
        virtual ~ISmbiosTableSource() = default;
        // Like the firmware-table call: with no buffer, the size the table needs; with one,
        // the bytes copied (0 on failure). A result of 0 leaves the reason in errno.
        virtual std::uint32_t GetTable(void* buffer, std::uint32_t size) = 0;
    };

    // The tables of this machine under dmiDir ("/sys/firmware/dmi/tables").
    class SysfsSmbiosSource : public ISmbiosTableSource
    {
    public:
        explicit SysfsSmbiosSource(const std::string& dmiDir = "/sys/firmware/dmi/tables") : m_dir(dmiDir) {}
        std::uint32_t GetTable(void* buffer, std::uint32_t size) override;

    private:
        std::string m_dir;
    };

    // Raises ESS::Exception with the reader's error texts.
    SystemInfo GetSystemInfo(ISmbiosTableSource& source);

    // "manufacturer '…'; product '…'; ver …; serial …", or the failure's description.
    std::string SmBiosInfoText(ISmbiosTableSource& source);
}
