// zelk-loader: the program the commissioning technician starts.

#include "FormMain.h"
#include "Glyphs.h"
#include "Messages.h"
#include "ZelkApplication.h"

#include "embedding/VersionInfo.h"

#include <QMessageBox>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

const char* const HelpText = "Usage: zelk-loader [--version | --help]\n"
                             "       zelk-loader /Patch /Embed:FILE /Name:NAME\n"
                             "\n"
                             "Without switches, the KORVA Zelk Loader / Updater window opens.\n"
                             "\n"
                             "Adding a firmware package to this program (switches start with / or -,\n"
                             "letter case does not matter):\n"
                             "  /Patch          add the package given by /Embed under the name given by /Name,\n"
                             "                  then restart the patched program once to clean up\n"
                             "  /Embed:FILE     the package file (the ':' may be left out)\n"
                             "  /Name:NAME      the name the Open menu shows for it\n"
                             "  /DeleteOld      the clean-up run after a patch (started by the patch itself)\n"
                             "\n"
                             "  --version       print the program version and exit\n"
                             "  --help          print this text and exit\n";

} // namespace

// The loader's entry point answers the two console options first, keeps a copy of the raw
// arguments for the window, then builds the application and the window and runs the event loop. An
// option counts only when the argument matches it exactly, and the first match in the argument
// order wins.
int main(int argc, char** argv)
{
    // These two need no window (and no display).
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", qPrintable(GetProgramVersion()));
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(HelpText, stdout);
            return 0;
        }
    }

    // The command line as given, before the toolkit takes its own options out of it.
    LoaderOptions options;
    for (int i = 1; i < argc; ++i)
        options.CommandLine << QString::fromLocal8Bit(argv[i]);

    ZelkApplication app(argc, argv);
    // Set before the window is built, because Qt classes such as QSettings and QStandardPaths form
    // their default locations from these names.
    ZelkApplication::setApplicationName(QStringLiteral("zelk-loader"));
    ZelkApplication::setOrganizationName(QStringLiteral("KORVA"));
    ZelkApplication::setWindowIcon(Glyphs::Program());

    try {
        // Declared after app and inside the try block, so the window is destroyed before a message
        // box below opens and before the application object goes; a widget must not outlive
        // QApplication.
        TFormZelkLoader window(options);
        window.show();
        ZelkApplication::exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, ProgramTitle, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        // Anything not derived from std::exception carries no readable text, so the box shows only
        // its title.
        QMessageBox::critical(nullptr, ProgramTitle, QString());
    }
    return 0;
}
