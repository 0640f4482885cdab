#pragma once

#include <QFont>

// The windows' font: Tahoma where the system has it, else the closest sans-serif
// face of a Linux desktop (DejaVu Sans Condensed is about as wide as Tahoma).
QFont TahomaFont(int pixelSize);
