#pragma once

#include <map>
#include <string>

#include "ESS/Exceptions.h"
#include "Utils/AppEntry.h"

namespace Utils
{
    // A small map from names to values kept in a text file ("Windows-1251", one line per
    // entry "Name=<name>###Val=<scrambled value>", names in ascending byte order). Values are
    // scrambled by a repeating XOR key: this hides them from a glance, it is no encryption.
    //
    // Bytes that the line format cannot carry ('%', '=', '#', CR, LF, NUL and bytes of 128 or
    // more) are written in the name and in the scrambled value as "%XX" (two upper-case hex
    // digits), so every name and value reads back unchanged; a name and a scrambled value
    // that hold none of them give exactly the line of the original format. A name must not be
    // empty.
    //
    // Save writes a temporary file in the same folder and renames it over the storage file,
    // so a crash during a save leaves either the old or the new store.
    class MapCryptoStorage
    {
    public:
        // A save that could not be completed; the old file is left as it was.
        class IoError : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        static const std::string& DefaultKey();     // "Quillmarpen"

        MapCryptoStorage(const std::wstring& filePath, bool eraseOnLoadFailure,
                         const std::string& key = DefaultKey());
        MapCryptoStorage(const MapCryptoStorage&) = delete;
        MapCryptoStorage& operator=(const MapCryptoStorage&) = delete;

        bool IsEmpty() const { return m_ids.empty(); }
        bool FieldExist(const std::string& name) const;
        std::string GetField(const std::string& name) const;
        void SetField(const std::string& name, const std::string& value);
        void Save();
        // Removes the file (which must exist) and clears the map.
        void Erase();

        const std::wstring& FilePath() const { return m_filePath; }

        // The folder of our data: $XDG_DATA_HOME (when absolute) or ~/.local/share, plus
        // "Sonorel"; created with mode 0700 when missing, and narrowed to 0700 when it is
        // ours and wider. Empty when it cannot be made safe.
        static std::wstring DataFolder();
        // DataFolder() + "/InstStorage.txt".
        static std::wstring DefaultPath();

    private:
        bool Load();
        bool ParseLine(const std::string& line);
        std::string Scramble(const std::string& s) const;

        std::wstring m_filePath;
        std::map<std::string, std::string> m_ids;   // name -> scrambled value
        std::string m_key;
    };

    // The check sequence of the named entry "MapCryptoStorage" on the given file; raises
    // ESS::TutException when a value does not read back. Returns 0.
    int StorageTestAt(const std::wstring& filePath);
    // The handler of the entry: StorageTestAt(MapCryptoStorage::DefaultPath()).
    int StorageTest(const ArgStringList& args);
}
