#pragma once

#include <QString>

// The full path of the running executable as the platform reports it for the running
// module (not as typed on the command line).
QString RunningExecutablePath();
