// Linked into every Windows test program: the user's local application data folder
// (LOCALAPPDATA, where the private folders are made) is a folder of the test
// program's own, made before main and removed when it ends. The device locks and the
// lists of failed devices of the code under test, and of the programs it starts,
// never land in the real user's folders. Test programs started by a test keep the
// starter's folder (ZELK_TEST_USER_FOLDERS is set).
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include <windows.h>

namespace {

class PrivateUserFolders
{
public:
    PrivateUserFolders()
    {
        // A test program that a test starts shares its starter's folders.
        if (std::getenv("ZELK_TEST_USER_FOLDERS"))
            return;
        std::error_code error;
        const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
        if (error)
            return;
        std::random_device random;
        for (int attempt = 0; attempt < 100 && m_root.empty(); ++attempt) {
            const std::filesystem::path root =
                temp
                / (L"zelk-test-user-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(random()));
            if (std::filesystem::create_directory(root, error))
                m_root = root;
        }
        if (m_root.empty())
            return;
        const std::filesystem::path local = m_root / L"local";
        std::filesystem::create_directory(local, error);
        ::SetEnvironmentVariableW(L"LOCALAPPDATA", local.c_str());
        ::_wputenv_s(L"LOCALAPPDATA", local.c_str());
        ::SetEnvironmentVariableW(L"ZELK_TEST_USER_FOLDERS", L"1");
        ::_wputenv_s(L"ZELK_TEST_USER_FOLDERS", L"1");
    }
    ~PrivateUserFolders()
    {
        if (m_root.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    PrivateUserFolders(const PrivateUserFolders&) = delete;
    PrivateUserFolders& operator=(const PrivateUserFolders&) = delete;

private:
    std::filesystem::path m_root;
};

const PrivateUserFolders folders;

} // namespace
