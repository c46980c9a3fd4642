/*
 * Keeps name and value pairs in memory, the values already scrambled, and moves them to and from a
 * line-based text file. The constructor reads a file that is already there through Load, ParseLine
 * and Unescape. SetField and GetField work on the map alone; Save then writes the whole map
 * through Escape. Scrambling sits between the caller and the map, escaping between the map and the
 * file, and reading undoes them in the reverse order. The rest finds a private folder for the
 * default path and runs a write-and-reread check registered as a named entry.
 */
#include "Utils/MapCryptoStorage.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>
#include <QTextCodec>
#include <QTextStream>

#include <boost/filesystem.hpp>

#include "ESS/Assert.h"
#include "Platform/UserData.h"
#include "Utils/ManagedList.h"
#include "Utils/StringSplit.h"

namespace Utils
{
    namespace
    {
        const std::string g_valSeparator = "###";
        // Escape leaves only bytes below 0x80, which are the same in this codec and in the UTF-8
        // that QString's std::string conversions use, so a saved line passes through both
        // unchanged.
        const char* const c_codec = "Windows-1251";

        // '%' is in the set because it starts an escape: a name holding the literal text "%41"
        // would otherwise come back as "A". The parameter is unsigned so that the comparison with
        // 0x80 works where plain char is signed.
        bool NeedsEscape(unsigned char c)
        {
            return c == '%' || c == '=' || c == '#' || c == '\r' || c == '\n' || c == '\0' || c >= 0x80;
        }

        std::string Escape(const std::string& s)
        {
            static const char hex[] = "0123456789ABCDEF";
            std::string res;
            res.reserve(s.size());
            // Taking each byte as unsigned keeps both table indexes within 0 to 15. Byte 0xE9
            // gives hex[14] and hex[9], written as "%E9".
            for (unsigned char c : s)
            {
                if (!NeedsEscape(c))
                {
                    res += static_cast<char>(c);
                    continue;
                }
                res += '%';
                res += hex[c >> 4];
                res += hex[c & 0x0F];
            }
            return res;
        }

        // Returns -1 for anything but a hex digit, which Unescape takes as "no escape here". Lower
        // case is accepted too, although Escape writes upper case.
        int HexDigit(char c)
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        }

        // A '%' without two hex digits after it is taken as it stands.
        std::string Unescape(const std::string& s)
        {
            std::string res;
            res.reserve(s.size());
            for (std::size_t i = 0; i < s.size(); ++i)
            {
                // The bound makes sure that both digits exist before they are read: in "ab%4" the
                // '%' at index 2 fails it and is copied as it is.
                if (s[i] == '%' && i + 2 < s.size())
                {
                    int hi = HexDigit(s[i + 1]);
                    int lo = HexDigit(s[i + 2]);
                    if (hi >= 0 && lo >= 0)
                    {
                        // "%41" gives 4 * 16 + 1 = 65, the letter 'A'. Adding 2 here and 1 in the
                        // loop header steps over all three characters.
                        res += static_cast<char>(hi * 16 + lo);
                        i += 2;
                        continue;
                    }
                }
                res += s[i];
            }
            return res;
        }

        // "<tag>=<x>[=...]" -> x; empty unless the text before the first '=' is exactly tag.
        std::string TaggedPart(const std::string& segment, const std::string& tag)
        {
            ManagedList<std::string> parts;
            Split(segment, "=", parts, false);
            if (parts.Size() >= 2 && *parts[0] == tag) return *parts[1];
            return std::string();
        }

        // A path that already exists counts as success whatever it is, so a caller that needs a
        // directory of its own has to check that separately, as DataFolder does.
        bool MakeDir(const std::string& path)
        {
            return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
        }
    }

    const std::string& MapCryptoStorage::DefaultKey()
    {
        static const std::string key = "Quillmarpen";
        return key;
    }

    MapCryptoStorage::MapCryptoStorage(const std::wstring& filePath, bool eraseOnLoadFailure,
                                       const std::string& key)
        : m_filePath(filePath), m_key(key)
    {
        // Scramble takes an index modulo the key length, so an empty key would divide by zero.
        ESS_ASSERT(!m_key.empty());
        boost::system::error_code ec;
        // With the error code passed in, a missing or unreachable path gives false instead of an
        // exception, and the store simply starts empty.
        if (boost::filesystem::is_regular_file(m_filePath, ec))
        {
            if (!Load() && eraseOnLoadFailure) Erase();
        }
    }

    // XOR with the same key undoes itself, so this one method serves both SetField and GetField.
    // The key repeats: with 11 key bytes, byte 11 of the text meets key byte 0 again. A text byte
    // equal to its key byte becomes NUL, one reason why values are escaped before they are
    // written.
    std::string MapCryptoStorage::Scramble(const std::string& s) const
    {
        std::string res(s);
        for (std::size_t i = 0; i < res.size(); ++i) res[i] = static_cast<char>(res[i] ^ m_key[i % m_key.size()]);
        return res;
    }

    // Stops at the first line that does not parse. A file without any line also counts as a
    // failure, so the constructor removes it when eraseOnLoadFailure is set.
    bool MapCryptoStorage::Load()
    {
        QString path = QString::fromStdWString(m_filePath);
        if (!QFileInfo(path).isFile()) return false;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
        QTextStream stream(&file);
        stream.setCodec(c_codec);

        bool any = false;
        // At the end of the file readLine returns a null string, while a blank line is empty but
        // not null. A blank line therefore reaches ParseLine and fails the load.
        for (QString line = stream.readLine(); !line.isNull(); line = stream.readLine())
        {
            any = true;
            if (!ParseLine(line.toStdString())) return false;
        }
        return any;
    }

    bool MapCryptoStorage::ParseLine(const std::string& line)
    {
        ManagedList<std::string> segments;
        Split(line, g_valSeparator, segments, true);
        // Escaped names and values hold no '#', so a line written by Save splits into exactly two
        // segments.
        if (segments.Size() != 2) return false;

        // Unescaping has to come after the splitting. Done earlier, a decoded '=' or '#' inside a
        // name or value would be taken for a delimiter.
        std::string name = Unescape(TaggedPart(*segments[0], "Name"));
        std::string value = Unescape(TaggedPart(*segments[1], "Val"));
        if (name.empty()) return false;

        std::string& stored = m_ids[name];
        if (!stored.empty()) return false;   // a second line of the same name
        stored = value;
        return true;
    }

    // Must not be called on an empty store; GetField tests IsEmpty first for that reason.
    bool MapCryptoStorage::FieldExist(const std::string& name) const
    {
        ESS_ASSERT(!IsEmpty());
        return m_ids.find(name) != m_ids.end();
    }

    // An unknown name and a stored empty value both give an empty string; FieldExist tells them
    // apart.
    std::string MapCryptoStorage::GetField(const std::string& name) const
    {
        if (IsEmpty() || !FieldExist(name)) return std::string();
        return Scramble(m_ids.at(name));
    }

    // Adds the entry or replaces the value under that name, in memory only: without a later Save
    // the change is lost with the object.
    void MapCryptoStorage::SetField(const std::string& name, const std::string& value)
    {
        ESS_ASSERT(name.find(g_valSeparator) == std::string::npos);
        // An empty name cannot be read back: the file would fail to load and be erased.
        ESS_ASSERT(!name.empty());
        m_ids[name] = Scramble(value);
    }

    void MapCryptoStorage::Save()
    {
        // An empty map would produce a file without lines, which Load rejects.
        ESS_ASSERT(!m_ids.empty());

        QString path = QString::fromStdWString(m_filePath);
        // A temporary file of an unpredictable name beside the target, renamed over it at
        // commit: the old store stays whole until the new one is complete on disk.
        QSaveFile file(path);
        bool ok = file.open(QIODevice::WriteOnly | QIODevice::Text);
        if (ok)
        {
            QTextStream stream(&file);
            stream.setCodec(c_codec);
            for (const auto& [name, value] : m_ids)
            {
                // Names are escaped as values are: "=", line ends and bytes of 128 or more
                // would otherwise cut or change them on the way back.
                std::string line = "Name=" + Escape(name) + g_valSeparator + "Val=" + Escape(value);
                stream << QString::fromStdString(line) << '\n';
            }
            // The text stream buffers its output, so a write error may show up only here. The
            // status is read after the flush and before the commit, so that an incomplete file
            // does not replace the old one.
            stream.flush();
            ok = stream.status() == QTextStream::Ok;
            // Private to the user, whatever the umask says.
            ok = ok && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            if (ok) ok = file.commit();
            else file.cancelWriting();
        }
        if (!ok)
            ESS_THROW_MSG(IoError, m_filePath + L" - can`t save: " + file.errorString().toStdWString());
    }

    void MapCryptoStorage::Erase()
    {
        ESS_ASSERT(boost::filesystem::remove(m_filePath));
        // A load that failed halfway has left the entries of the lines before the bad one in the
        // map; they go together with the file.
        m_ids.clear();
    }

    std::wstring MapCryptoStorage::DataFolder()
    {
        const std::string base = Platform::UserDataHome();
        if (base.empty()) return std::wstring();

        // Missing parents are made private too, as the XDG rules ask for the data folder.
        for (std::size_t pos = 1; pos != std::string::npos;)
        {
            // Creates one level per pass. For "/home/u/data" the prefixes are "/home", "/home/u"
            // and, once find returns npos, the whole string, after which the loop ends.
            pos = base.find('/', pos + 1);
            if (!MakeDir(base.substr(0, pos))) return std::wstring();
        }
        std::string folder = base + "/Sonorel";
        if (!MakeDir(folder)) return std::wstring();

        struct stat st{};
        // lstat does not follow a symbolic link, so a link in the folder's place fails the
        // directory test, as does a plain file that MakeDir let through. The owner must be the
        // effective user.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return std::wstring();
        // Mode 0755 masked with 077 leaves 055, so the folder is narrowed; 0700 leaves 0 and needs
        // no call.
        if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::wstring();
        return QString::fromLocal8Bit(folder.c_str()).toStdWString();
    }

    std::wstring MapCryptoStorage::DefaultPath()
    {
        std::wstring folder = DataFolder();
        // An empty folder is passed on as an empty path, not turned into a file name at the root.
        return folder.empty() ? folder : folder + L"/InstStorage.txt";
    }

    // ------------------------------------------------------------------------------------

    namespace
    {
        void TutCheck(bool ok, const wchar_t* text)
        {
            if (!ok) ::ESS::RaiseException<ESS::TutException>(ESS_HERE, text, nullptr);
        }
    }

    // Each block opens a new object on the same file, so the values checked have been through the
    // disk and not just the map. The second block also shows that adding an entry to a loaded
    // store and saving it keeps the earlier one, which the third block confirms.
    int StorageTestAt(const std::wstring& filePath)
    {
        const std::string url1 = "https://update.sonorel.example/v2/check";
        const std::string id1 = "4815162342";
        const std::string url2 = "http://licence.sonorel.example:8080/instance";
        const std::string id2 = "20240917004211";
        {
            MapCryptoStorage storage(filePath, true);
            storage.SetField(url1, id1);
            storage.Save();
        }
        {
            MapCryptoStorage storage(filePath, true);
            TutCheck(storage.GetField(url1) == id1, L"storage.GetField(url1) == id1");
            storage.SetField(url2, id2);
            storage.Save();
        }
        {
            MapCryptoStorage storage(filePath, true);
            TutCheck(storage.GetField(url1) == id1, L"storage.GetField(url1) == id1");
            TutCheck(storage.GetField(url2) == id2, L"storage.GetField(url2) == id2");
        }
        return 0;
    }

    int StorageTest(const ArgStringList&)
    {
        std::wstring path = MapCryptoStorage::DefaultPath();
        TutCheck(!path.empty(), L"!MapCryptoStorage::DefaultPath().empty()");
        return StorageTestAt(path);
    }

    namespace
    {
        // The constructor of this object hands over the entry's name and handler, so nothing else
        // here refers to it.
        const AppEntry::Registrar g_storageTestRegistrar("MapCryptoStorage", &StorageTest, true);
    }
}
