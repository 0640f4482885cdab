// Linked into every test program: the user's runtime and state folders
// (XDG_RUNTIME_DIR, XDG_STATE_HOME) are folders of the test program's own, made
// before main and removed when it ends. The device locks, the single-instance lock,
// bugreport.txt and the lists of failed devices of the code under test, and of the
// programs it starts, never land in the real user's folders.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class PrivateUserFolders
{
public:
    PrivateUserFolders()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelk-test-user-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return;
        m_root = pattern;
        const std::string runtime = m_root + "/runtime";
        const std::string state = m_root + "/state";
        ::mkdir(runtime.c_str(), 0700);
        ::mkdir(state.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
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
    std::string m_root;
};

const PrivateUserFolders folders;

} // namespace
