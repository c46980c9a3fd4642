/*
 * Defines the two halves of a log route, a formatter that makes text from a record and a device
 * that takes text, with do-nothing versions of both. LogDirections holds the routes in the order
 * they were added and shares ownership of their parts through shared_ptr.
 */
#pragma once

// Output devices, formatters and the direction list of the log root.

#include <memory>
#include <string>
#include <vector>

#include "CvLogV2/CvLogRecordV2.h"
#include "Utils/IBasicInterface.h"

namespace CvLogV2
{
    class IOutputDevice : public Utils::IBasicInterface
    {
    public:
        virtual void Write(const std::wstring& text) = 0;
        virtual std::wstring Info() const { return {}; }
    };

    class IFormatter : public Utils::IBasicInterface
    {
    public:
        virtual std::wstring Format(const LogRecord& rec) = 0;
        virtual std::wstring Header() const { return {}; }
        virtual std::wstring Info() const { return {}; }
    };

    class DevNull : public IOutputDevice
    {
    public:
        void Write(const std::wstring&) override {}
    };

    class NullFormatter : public IFormatter
    {
    public:
        std::wstring Format(const LogRecord&) override { return {}; }
    };

    // "TypeName" (namespace dropped), then " 'info'" when Info is not empty.
    std::wstring DescribeObject(const IOutputDevice& obj);
    std::wstring DescribeObject(const IFormatter& obj);

    // Has no lock of its own, so the caller must keep changes and iteration apart.
    class LogDirections
    {
    public:
        struct Direction
        {
            std::string id;
            std::shared_ptr<IFormatter> formatter;
            std::shared_ptr<IOutputDevice> device;

            // An entry needs a non-empty id and both pointers.
            bool Valid() const { return !id.empty() && formatter && device; }
            std::wstring Describe() const;
        };

        // Fatal "dir.Valid()" or "Dublicate direction: <id>".
        void Add(const Direction& dir);
        // Takes the pointers by value and moves them into the new entry; the checks are those of
        // the other Add.
        void Add(const std::string& id, std::shared_ptr<IFormatter> formatter, std::shared_ptr<IOutputDevice> device)
        {
            Add(Direction{id, std::move(formatter), std::move(device)});
        }
        // The result points into m_list, so Add, Erase or Clear may leave it dangling; null means
        // there is no such id.
        const Direction* Find(const std::string& id) const;
        bool Erase(const std::string& id);
        void Clear() { m_list.clear(); }
        std::size_t Size() const { return m_list.size(); }
        bool Empty() const { return m_list.empty(); }

        std::wstring Describe() const;

        auto begin() const { return m_list.begin(); }
        auto end() const { return m_list.end(); }

    private:
        std::vector<Direction> m_list;
    };
}
