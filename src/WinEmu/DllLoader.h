#pragma once

// Modules loaded at run time. On Linux with dlopen, and only from fixed, absolute places:
// an absolute path is loaded as given; a bare file name is looked for in the system's own
// library folders and nowhere else (never the current folder, never the library search
// path, which the environment can change).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Win32
{
    // Stands for LoadLibrary/GetProcAddress/FreeLibrary: dlopen, dlsym and dlclose.
    class DllLoader
    {
    public:
        DllLoader() = default;
        virtual ~DllLoader();
        DllLoader(const DllLoader&) = delete;
        DllLoader& operator=(const DllLoader&) = delete;

        // Unloads what is loaded, then loads the module. flags are dlopen's mode bits added
        // to RTLD_NOW | RTLD_LOCAL (every caller passes 0). A relative path with a folder
        // part is refused.
        bool Load(const std::wstring& fileName, std::uint32_t flags);
        virtual bool IsLoaded() const { return m_handle != nullptr; }

        const std::wstring& FileName() const { return m_fileName; }
        // dlsym; null when nothing is loaded or the module lacks the name.
        void* Procedure(const char* name) const;

        // The absolute file a name resolves to ("" when none), by the rules above.
        static std::string ResolvePath(const std::wstring& fileName);

    private:
        void Unload();

        std::wstring m_fileName;
        void* m_handle = nullptr;
    };

    // Stands for a Windows system DLL: a library looked up only in the system's own folders.
    class WinSysDll : public DllLoader
    {
    public:
        // A module that does not load is no error: every procedure address is then null.
        WinSysDll(const std::vector<std::string>& procedures, const std::wstring& fileName, std::uint32_t flags);
        ~WinSysDll() override;

        // Null for a procedure the module lacks or a name not in the table.
        void* Proc(const std::string& name) const;
        const std::map<std::string, void*>& Procedures() const { return m_procs; }

    private:
        std::map<std::string, void*> m_procs;
    };

    class PropSysDll : public WinSysDll
    {
    public:
        PropSysDll();
    };

    class Shell32Dll : public WinSysDll
    {
    public:
        Shell32Dll();
    };

    class ComBaseDll : public WinSysDll
    {
    public:
        ComBaseDll();

        // Each raises Win32::COMError 0x80004021 when the procedure is missing, and the
        // result of a call that fails.
        void RoInitialize(std::int32_t initType) const;
        void RoRegisterActivationFactories(void** activatableClassIds, void** activationFactoryCallbacks,
                                           std::uint32_t count, void** cookie) const;
        void RoRevokeActivationFactories(void* cookie) const;
        void RoUninitialize() const;
    };

    namespace SystemModules
    {
        // The module of that exact name ("PROPSYS.DLL", "SHELL32.DLL", "COMBASE.DLL"), or
        // null before the delayed initialisation filled the table or for another name.
        const WinSysDll* Find(const std::wstring& name);
        // Fills the table once; the delayed initialisation calls it.
        void Fill();
    }
}

// The four run-time initialisation functions that each deliverable exports, under their
// undecorated names with C linkage (Linux has no stdcall decoration).
extern "C"
{
    std::int32_t RoInitialize(std::int32_t initType);
    std::int32_t RoRegisterActivationFactories(void** activatableClassIds, void** activationFactoryCallbacks,
                                               std::uint32_t count, void** cookie);
    void RoRevokeActivationFactories(void* cookie);
    void RoUninitialize();
}
