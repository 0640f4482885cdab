#pragma once

#include <QIcon>

// The toolbar's glyphs and the program's icon, drawn here (no icon set is shipped).
namespace Glyphs {

QIcon Discover(); // a device with its signal waves: choose a Zelk
QIcon Open();     // a folder
QIcon Defaults(); // a turning arrow around a dot: back to factory defaults
QIcon Image();    // a picture with a hill and a sun
QIcon Download(); // an arrow down into a device
QIcon Site();     // three devices on one network line: a whole site
QIcon Quit();     // an open door with an arrow out
QIcon Program();  // the program's own icon

} // namespace Glyphs
