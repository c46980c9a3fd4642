/*
 * Loads shared libraries with dlopen from fixed folders, hands out their procedure addresses by
 * name, and exports four C functions that forward to the COMBASE.DLL module. DllLoader turns a
 * name into an absolute path and owns the handle; WinSysDll adds a table of addresses that its
 * constructor looks up once. SystemModules keeps one object for each of three modules in a table
 * shared by the whole process. Fill must have run before Find can succeed, and so before the first
 * call of an exported function, because each of those keeps the address it gets, null included.
 */
#include "WinEmu/DllLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "ESS/Assert.h"
#include "WinEmu/SafeCOM.h"
#include "Utils/DelayInit.h"
#include "Utils/StringUtils.h"

namespace Win32
{
    namespace
    {
        // Root-owned folders only.
        const char* const c_systemLibraryFolders[] = {
#if defined(__x86_64__)
            "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu",
#elif defined(__aarch64__)
            "/usr/lib/aarch64-linux-gnu", "/lib/aarch64-linux-gnu",
#elif defined(__i386__)
            "/usr/lib/i386-linux-gnu", "/lib/i386-linux-gnu",
#endif
            "/usr/lib", "/lib",
        };

        bool IsRegularFile(const std::string& path)
        {
            // stat follows symbolic links, so a link to a library file passes, while a folder or a
            // dangling link does not.
            struct stat st{};
            return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }

        using RoInitializeFn = std::int32_t (*)(std::int32_t);
        using RoRegisterFn = std::int32_t (*)(void**, void**, std::uint32_t, void**);
        using RoRevokeFn = void (*)(void*);
        using RoUninitializeFn = void (*)();

        struct ModuleTable
        {
            // Lets Fill build the modules a single time, even when several threads call it.
            std::once_flag once;
            // Live to the end of the process, so the modules stay loaded.
            std::map<std::wstring, WinSysDll*> modules;
        };

        ModuleTable& Table()
        {
            // Created on first use, so it is ready whichever static initialiser asks first, and
            // never deleted, so it can still be read while static objects are destroyed at exit.
            static ModuleTable* t = new ModuleTable;
            return *t;
        }

        // Hands Fill to the delayed initialisation. Until that has run, the table is empty and
        // Find returns null for every name.
        const Utils::DelayInit g_fillSystemModules([] { SystemModules::Fill(); }, 0);

        // Null has two causes that callers cannot tell apart: the module is not in the table yet,
        // or it has no address for the name.
        void* ComBaseProc(const char* name)
        {
            const WinSysDll* dll = SystemModules::Find(L"COMBASE.DLL");
            return dll == nullptr ? nullptr : dll->Proc(name);
        }
    }

    DllLoader::~DllLoader()
    {
        Unload();
    }

    void DllLoader::Unload()
    {
        // After dlclose, addresses obtained through this handle must no longer be used. Clearing
        // both members makes a second call harmless.
        if (m_handle != nullptr) ::dlclose(m_handle);
        m_handle = nullptr;
        m_fileName.clear();
    }

    std::string DllLoader::ResolvePath(const std::wstring& fileName)
    {
        const std::string name = Utils::UnicodeToUtf8(fileName);
        if (name.empty()) return std::string();
        // An absolute path is returned without a check that the file exists; a wrong one shows
        // only when dlopen fails.
        if (name[0] == '/') return name;
        // dlopen would take such a name relative to the current folder, so it is refused here.
        if (name.find('/') != std::string::npos) return std::string();
        for (const char* folder : c_systemLibraryFolders)
        {
            // The first folder with a regular file of that name wins, and case matters. The slash
            // in the result also keeps dlopen from searching the library path.
            const std::string path = std::string(folder) + "/" + name;
            if (IsRegularFile(path)) return path;
        }
        return std::string();
    }

    bool DllLoader::Load(const std::wstring& fileName, std::uint32_t flags)
    {
        // Done before the name is resolved, so a failed Load leaves nothing loaded and an empty
        // file name rather than the former module.
        Unload();
        const std::string path = ResolvePath(fileName);
        if (path.empty()) return false;
        // dlopen shows no dialog: a failure is its return value alone.
        m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | static_cast<int>(flags));
        // Keeps the name as the caller gave it, not the path it resolved to.
        if (m_handle != nullptr) m_fileName = fileName;
        return m_handle != nullptr;
    }

    void* DllLoader::Procedure(const char* name) const
    {
        // The null test matters: glibc takes a null handle as RTLD_DEFAULT and searches the whole
        // process, where it could find the RoInitialize exported below instead of a module's own.
        return m_handle == nullptr ? nullptr : ::dlsym(m_handle, name);
    }

    WinSysDll::WinSysDll(const std::vector<std::string>& procedures, const std::wstring& fileName,
                         std::uint32_t flags)
    {
        Load(fileName, flags);
        // Every requested name gets an entry, with a null address when the module did not load or
        // lacks it.
        for (const std::string& p : procedures) m_procs[p] = Procedure(p.c_str());
    }

    WinSysDll::~WinSysDll() = default;

    void* WinSysDll::Proc(const std::string& name) const
    {
        // Only the table is consulted, not dlsym, so a procedure must be listed in the constructor
        // to be found, even if the module exports it.
        auto it = m_procs.find(name);
        return it == m_procs.end() ? nullptr : it->second;
    }

    PropSysDll::PropSysDll() : WinSysDll({"PropVariantToString", "InitPropVariantFromCLSID"}, L"PROPSYS.DLL", 0) {}

    Shell32Dll::Shell32Dll()
        : WinSysDll({"SetCurrentProcessExplicitAppUserModelID", "GetCurrentProcessExplicitAppUserModelID"},
                    L"SHELL32.DLL", 0)
    {
    }

    // The methods below and the exported functions look their procedures up by these exact
    // strings; a name removed here makes them act as if the module lacked it.
    ComBaseDll::ComBaseDll()
        : WinSysDll({"RoGetActivationFactory", "RoRevokeActivationFactories", "RoRegisterActivationFactories",
                     "RoInitialize", "RoUninitialize", "RoActivateInstance", "WindowsCreateString",
                     "WindowsGetStringRawBuffer", "WindowsDeleteString", "WindowsStringHasEmbeddedNull",
                     "WindowsIsStringEmpty"},
                    L"COMBASE.DLL", 0)
    {
    }

    void ComBaseDll::RoInitialize(std::int32_t initType) const
    {
        auto fn = reinterpret_cast<RoInitializeFn>(Proc("RoInitialize"));
        if (fn == nullptr) WIN32_THROW_COM_ERROR(c_coENotSupported);
        const HRESULT hr = fn(initType);
        // Only negative results are errors. A positive success code, such as 1 (S_FALSE), is
        // dropped, and the caller sees a plain return.
        if (hr < 0) WIN32_THROW_COM_ERROR(hr);
    }

    void ComBaseDll::RoRegisterActivationFactories(void** ids, void** callbacks, std::uint32_t count,
                                                   void** cookie) const
    {
        auto fn = reinterpret_cast<RoRegisterFn>(Proc("RoRegisterActivationFactories"));
        if (fn == nullptr) WIN32_THROW_COM_ERROR(c_coENotSupported);
        const HRESULT hr = fn(ids, callbacks, count, cookie);
        if (hr < 0) WIN32_THROW_COM_ERROR(hr);
    }

    // The procedure returns nothing, so a missing address is the one failure that can be raised
    // here.
    void ComBaseDll::RoRevokeActivationFactories(void* cookie) const
    {
        auto fn = reinterpret_cast<RoRevokeFn>(Proc("RoRevokeActivationFactories"));
        if (fn == nullptr) WIN32_THROW_COM_ERROR(c_coENotSupported);
        fn(cookie);
    }

    void ComBaseDll::RoUninitialize() const
    {
        auto fn = reinterpret_cast<RoUninitializeFn>(Proc("RoUninitialize"));
        if (fn == nullptr) WIN32_THROW_COM_ERROR(c_coENotSupported);
        fn();
    }

    namespace SystemModules
    {
        const WinSysDll* Find(const std::wstring& name)
        {
            // Reads the map without a lock, which relies on Fill having finished; nothing changes
            // the map afterwards.
            ModuleTable& t = Table();
            auto it = t.modules.find(name);
            return it == t.modules.end() ? nullptr : it->second;
        }

        void Fill()
        {
            ModuleTable& t = Table();
            // A concurrent caller waits here until the table is complete. The keys must match the
            // names given to Find letter for letter.
            std::call_once(t.once, [&t] {
                t.modules[L"PROPSYS.DLL"] = new PropSysDll;
                t.modules[L"SHELL32.DLL"] = new Shell32Dll;
                t.modules[L"COMBASE.DLL"] = new ComBaseDll;
            });
        }
    }
}

extern "C"
{
    // The addresses are resolved once per process, on the first call.

    std::int32_t RoInitialize(std::int32_t initType)
    {
        // Initialised on the first call and kept for the process, so the module table must be
        // filled by then.
        static const auto fn = reinterpret_cast<Win32::RoInitializeFn>(Win32::ComBaseProc("RoInitialize"));
        try
        {
            if (fn == nullptr) WIN32_THROW_COM_ERROR(Win32::c_coENotSupported);
            const Win32::HRESULT hr = fn(initType);
            if (hr < 0) WIN32_THROW_COM_ERROR(hr);
        }
        catch (const Win32::_com_error& e)
        {
            // Turns the exception into a result code, so that it does not leave a function C code
            // may call: a missing procedure yields c_coENotSupported, a failed call its own code.
            return e.Error();
        }
        return Win32::c_sOk;
    }

    std::int32_t RoRegisterActivationFactories(void** ids, void** callbacks, std::uint32_t count, void** cookie)
    {
        static const auto fn =
            reinterpret_cast<Win32::RoRegisterFn>(Win32::ComBaseProc("RoRegisterActivationFactories"));
        try
        {
            if (fn == nullptr) WIN32_THROW_COM_ERROR(Win32::c_coENotSupported);
            const Win32::HRESULT hr = fn(ids, callbacks, count, cookie);
            if (hr < 0) WIN32_THROW_COM_ERROR(hr);
        }
        catch (const Win32::_com_error& e)
        {
            return e.Error();
        }
        // Any success is reported as c_sOk, whichever non-negative code the procedure returned.
        return Win32::c_sOk;
    }

    // No result through which a missing procedure could be reported: nothing is done.
    void RoRevokeActivationFactories(void* cookie)
    {
        static const auto fn =
            reinterpret_cast<Win32::RoRevokeFn>(Win32::ComBaseProc("RoRevokeActivationFactories"));
        if (fn != nullptr) fn(cookie);
    }

    void RoUninitialize()
    {
        static const auto fn = reinterpret_cast<Win32::RoUninitializeFn>(Win32::ComBaseProc("RoUninitialize"));
        // As with revoking, a missing procedure is passed over in silence, whereas
        // ComBaseDll::RoUninitialize raises an error for it.
        if (fn != nullptr) fn();
    }
}
